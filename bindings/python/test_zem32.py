"""Tests of the Python binding: the binding against the header, the text
utilities and errors without a server, and a message sent through Postfix
and read back from Dovecot (when ZEM_SERVERS_ENV names the servers' file,
as scripts/test.sh sets it).

Run with the library in ZEM32_LIBRARY:  python3 -m unittest -v test_zem32
"""

import base64
import ctypes
import email
import email.policy
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import zem32  # noqa: E402


def read(path):
    with open(path, "rb") as f:
        return f.read()


def header_text():
    with open(os.path.join(SOURCE, "include", "zem32.h")) as f:
        return f.read()


def free_port():
    """A port on 127.0.0.1 that nothing listens on (just given up by the OS)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_python(code, env, cwd):
    """code in a fresh interpreter (a loaded library cannot be unloaded)."""
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=60)


class BindingMatchesHeader(unittest.TestCase):
    def test_every_constant_of_the_header_and_no_other(self):
        header = dict((name, int(value)) for name, value in
                      re.findall(r"^#define\s+(ZEM_\w+)\s+\(?(-?\d+)\)?", header_text(), re.M))
        self.assertGreater(len(header), 100)
        module = {name: value for name, value in vars(zem32).items()
                  if name.startswith("ZEM_") and isinstance(value, int)}
        self.assertEqual(module, header)

    def test_every_exported_function_with_the_header_types(self):
        # int32_t, uint32_t, const char * (str or bytes) and char * (a buffer
        # the library writes into: bytes are refused)
        kinds = {"int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32,
                 "const char *": zem32.Text, "char *": zem32.Buffer}
        prototypes = re.findall(r"ZEM_API\s+int32_t\s+ZEM_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", header_text())
        expected = {}
        for name, params in prototypes:
            types = []
            for p in params.split(","):
                p = " ".join(p.split())
                if p == "void":
                    continue
                kind = re.match(r"(const char \*|char \*|u?int32_t)", p.replace("char*", "char *"))
                self.assertIsNotNone(kind, "%s: parameter %r" % (name, p))
                types.append(kinds[kind.group(1)])
            expected[name] = tuple(types)

        with open(os.path.join(SOURCE, "tests", "exported_functions.txt")) as f:
            exported = set(f.read().split())
        self.assertEqual(len(exported), 26)
        self.assertEqual(set(expected), exported)
        self.assertEqual(set(zem32.FUNCTIONS), exported)
        lib = zem32.load()
        for name, types in expected.items():
            with self.subTest(name):
                function = getattr(zem32, name)   # the module-level raw function
                self.assertIs(function, getattr(lib, name))
                self.assertEqual(tuple(function.argtypes), types)
                self.assertIs(function.restype, ctypes.c_int32)

    def test_the_library_is_found_in_the_documented_order(self):
        # a copy of the module in a directory of its own, with and without
        # the library beside it, with and without ZEM32_LIBRARY
        built = os.path.realpath(zem32.library_path())
        probe = "import zem32; print(zem32.library_path())"
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(HERE, "zem32.py"), "rb") as src, open(os.path.join(d, "zem32.py"), "wb") as dst:
                dst.write(src.read())
            env = dict(os.environ)
            env.pop("ZEM32_LIBRARY", None)
            env.pop("LD_LIBRARY_PATH", None)

            # nothing beside the module and nothing on the loader's path
            r = run_python(probe, env, d)
            if r.returncode == 0:
                self.skipTest("a zem32 library is installed on the loader's path: %s" % r.stdout.strip())
            self.assertIn("library not found", r.stderr)

            # on the loader's path
            r = run_python(probe, dict(env, LD_LIBRARY_PATH=os.path.dirname(built)), d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(os.path.basename(r.stdout.strip()), ("libzem32.so.3", "libzem32.so"))

            # beside the module, which comes before the loader's path
            os.symlink(built, os.path.join(d, "libzem32.so"))
            r = run_python(probe, dict(env, LD_LIBRARY_PATH=os.path.dirname(built)), d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), os.path.join(d, "libzem32.so"))

            # ZEM32_LIBRARY before everything, and nothing else when it is wrong
            r = run_python(probe, dict(env, ZEM32_LIBRARY=built), d)
            self.assertEqual(r.stdout.strip(), built, r.stderr)
            r = run_python(probe, dict(env, ZEM32_LIBRARY=os.path.join(d, "missing.so")), d)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("missing.so (ZEM32_LIBRARY)", r.stderr)


class TextUtilities(unittest.TestCase):
    """No Session needed."""

    def test_base64_round_trip_against_the_standard_library(self):
        for data in [b"", b"h", b"hello", bytes(range(256)), b"\0" * 57, b"x" * 58, secrets.token_bytes(5000)]:
            with self.subTest(length=len(data)):
                lines = [base64.b64encode(data[i:i + 57]) + b"\r\n" for i in range(0, len(data), 57)]
                encoded = zem32.encode(data)
                self.assertEqual(encoded, b"".join(lines))
                self.assertEqual(zem32.decode(encoded), data)
        # str goes in as latin-1
        self.assertEqual(zem32.encode("\xe9t\xe9"), base64.b64encode(b"\xe9t\xe9") + b"\r\n")

    def test_raw_functions_take_str_bytes_and_buffers(self):
        target = ctypes.create_string_buffer(16)
        self.assertEqual(zem32.zemEncodeBuffer("hello", target, 5), 10)
        self.assertEqual(target.raw[:10], b"aGVsbG8=\r\n")
        self.assertEqual(zem32.zemDecodeBuffer(b"aGVsbG8=\r\n", target, 10), 5)
        self.assertEqual(target.value, b"hello")
        # the library writes into a char *: immutable bytes are refused
        with self.assertRaises(ctypes.ArgumentError):
            zem32.zemEncodeBuffer(b"hello", b"0123456789abcdef", 5)
        # only latin-1 fits a byte
        with self.assertRaises(ctypes.ArgumentError):
            zem32.zemVerifyFormat("\u20ac <a@b.c>")

    def test_verify_format(self):
        cases = [
            ("Joe <joe@example.com>", 1),
            (b"<joe@example.com>", 1),
            ("J\xf6rg <joerg@example.com>", 1),       # the name may hold any byte
            ("<j\xf6rg@example.com>", zem32.ZEM_BAD_ADDRESS_CHAR),
            ("joe@example.com", zem32.ZEM_MISSING_LT),
            ("Joe <joe@example.com", zem32.ZEM_MISSING_GT),
            ("Joe <joe.example.com>", zem32.ZEM_MISSING_AT),
            ("Joe <a@b@c>", zem32.ZEM_TOO_MANY_AT),
            ("", zem32.ZEM_EMPTY_ADDRESS),
            (None, zem32.ZEM_NULL_POINTER),
        ]
        for address, code in cases:
            with self.subTest(address=address):
                self.assertEqual(zem32.verify_format(address), code)

    def test_extract_text_and_line(self):
        text = "From: A <a@b.c>\r\nSubject: Hello there\r\nX-Last: 1"
        cases = [
            (zem32.extract_text, (text, "subject:"), "Subject: Hello there\r\n"),
            (zem32.extract_text, (text, "there"), "there\r\n"),
            (zem32.extract_text, (text, "x-last"), "X-Last: 1"),
            (zem32.extract_text, (text, "Missing"), None),
            (zem32.extract_text, (text.encode(), b"FROM"), b"From: A <a@b.c>\r\n"),
            (zem32.extract_line, (text, 1), "From: A <a@b.c>\r\n"),
            (zem32.extract_line, (text, 3), "X-Last: 1"),
            (zem32.extract_line, (text, 4), None),
            (zem32.extract_line, (b"a\nb\n", 2), b"b\n"),
        ]
        for function, args, expected in cases:
            with self.subTest(function=function.__name__, args=args[1:]):
                self.assertEqual(function(*args), expected)


class SessionWithoutServers(unittest.TestCase):
    def setUp(self):
        self.lib = zem32.Session(channels=2, timeout=3).attach()
        self.addCleanup(self.lib.release)

    def test_error_texts(self):
        cases = [
            (zem32.ZEM_MISSING_LT, "Missing '<' delimiter in email address."),
            (zem32.ZEM_POP3_ERROR, "POP3 returned error."),
            (-10061, "Connection refused by remote host."),
            (12345, ""),
        ]
        for code, text in cases:
            with self.subTest(code=code):
                self.assertEqual(zem32.error_text(code), text)
                if text:
                    e = zem32.ZemError(code)
                    self.assertEqual((e.code, e.text), (code, text))
                    self.assertEqual(str(e), "%s (%d)" % (text, code))
        self.assertEqual(zem32.ZemError(-41).name, "ZEM_MISSING_LT")
        self.assertIsNone(zem32.ZemError(-10061).name)

    def test_attach_release_and_channels(self):
        self.assertEqual(self.lib.version(), (3, 4, 2))
        with self.assertRaises(zem32.ZemError) as caught:
            zem32.Session(channels=1).attach()
        self.assertEqual(caught.exception.code, zem32.ZEM_ALREADY_ATTACHED)
        with self.assertRaises(zem32.ZemError) as caught:
            self.lib.pop3("127.0.0.1", "u", "p", channel=2)
        self.assertEqual(caught.exception.code, zem32.ZEM_BAD_CHANNEL)
        with self.assertRaises(zem32.ZemError) as caught:
            self.lib.set_integer(zem32.ZEM_STAT_VERSION + 1000, 1)
        self.assertEqual(caught.exception.code, -1)
        self.assertEqual(self.lib.memory_check(), 0)
        self.lib.release()
        # released: no texts, and the raw calls say so
        self.assertEqual(zem32.error_text(zem32.ZEM_MISSING_LT), "")
        self.assertEqual(zem32.zemStatistics(0, zem32.ZEM_STAT_VERSION), zem32.ZEM_NOT_ATTACHED)

    def test_refused_connection_raises_and_frees_the_channel(self):
        port = free_port()
        smtp = ("smtp", lambda: self.lib.smtp("127.0.0.1", "Me <me@example.com>", port=port))
        pop3 = ("pop3", lambda: self.lib.pop3("127.0.0.1", "user", "password", port=port))
        # more attempts than channels: each failed one gives its channel back
        # (and costs half a second: the library pauses after closing a socket)
        for attempt, (name, connect) in enumerate([smtp, pop3, smtp]):
            with self.subTest(protocol=name, attempt=attempt):
                started = time.monotonic()
                with self.assertRaises(zem32.ZemError) as caught:
                    connect()
                self.assertEqual(caught.exception.code, zem32.ZEM_CONNECT_ERROR)
                self.assertTrue(caught.exception.text.startswith("Error attempting to connect."))
                self.assertLess(time.monotonic() - started, 2.5)
        self.assertEqual(self.lib._open, {})

    def test_arguments_the_library_refuses_before_connecting(self):
        cases = [
            (lambda: self.lib.smtp("127.0.0.1", "me@example.com"), zem32.ZEM_MISSING_LT),
            (lambda: self.lib.smtp("127.0.0.1", "Me <me@example.com>\r\nRCPT TO:<x@y>"), zem32.ZEM_BAD_ADDRESS_CHAR),
            (lambda: self.lib.smtp("bad<name>", "Me <me@example.com>"), zem32.ZEM_BAD_SERVER_NAME),
            (lambda: self.lib.pop3("127.0.0.1", None, "p"), zem32.ZEM_NO_USER),
        ]
        for connect, code in cases:
            with self.subTest(code=code):
                with self.assertRaises(zem32.ZemError) as caught:
                    connect()
                self.assertEqual(caught.exception.code, code)
        self.assertEqual(self.lib._open, {})


def servers(variable="ZEM_SERVERS_ENV"):
    """The settings of scripts/mail-servers.sh (or of scripts/tls-servers.sh
    with ZEM_TLS_SERVERS_ENV), or None when there are none."""
    path = os.environ.get(variable)
    if not path:
        return None
    values = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and not key.startswith("#"):
                values[key] = value
    values.setdefault("ZEM_SERVERS_DIR", os.path.dirname(os.path.abspath(path)))
    values.setdefault("ZEM_MAIL_SERVERS_SCRIPT", os.path.join(SOURCE, "scripts", "mail-servers.sh"))
    return values


@unittest.skipUnless(os.environ.get("ZEM_SERVERS_ENV"), "ZEM_SERVERS_ENV is not set: no mail servers")
class WithMailServers(unittest.TestCase):
    """One message goes out through Postfix with authentication in
    setUpClass; each test puts a copy of what Postfix stored into a POP3
    mailbox (the second user's when there is one: the first is shared with
    other tests), finds it there by its UIDL, works on it and deletes it."""

    @classmethod
    def setUpClass(cls):
        cls.env = servers()
        cls.host = cls.env.get("ZEM_SERVER_HOST", "127.0.0.1")
        cls.user = cls.env.get("ZEM_MAIL_USER2") or cls.env["ZEM_MAIL_USER"]
        cls.password = cls.env.get("ZEM_MAIL_PASSWORD2") or cls.env["ZEM_MAIL_PASSWORD"]
        cls.maildir = cls.env.get("ZEM_POP3_MAILDIR2") if cls.env.get("ZEM_MAIL_USER2") \
            else cls.env["ZEM_POP3_MAILDIR"]
        cls.work = tempfile.mkdtemp(prefix="zem-py-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.attachment = secrets.token_bytes(7000)
        cls.attachment_path = os.path.join(cls.work, "data.bin")
        with open(cls.attachment_path, "wb") as f:
            f.write(cls.attachment)
        cls.subject = "Python binding %s" % secrets.token_hex(8)
        cls.body = "Hello from Python,\r\nwith one file attached.\r\n"

        with zem32.Session(channels=1, timeout=10) as lib:
            cls.fast(lib)
            with lib.smtp(cls.host, "Py Test <pytest@zem.test>", port=int(cls.env["ZEM_SMTP_AUTH_PORT"]),
                          user=cls.env["ZEM_MAIL_USER"], password=cls.env["ZEM_MAIL_PASSWORD"]) as smtp:
                smtp.send(["Someone <someone@example.org>", "Other <other@example.org>"], cls.subject, cls.body,
                          attachments=[(cls.attachment_path, "report.bin")])
                cls.sent_reply = smtp.last_reply()
                cls.attach_read = smtp.statistics(zem32.ZEM_STAT_ATTACH_READ)

        # a copy of its own: the Maildir is every test's
        cls.stored = read(cls.delivered(cls.subject))
        cls.stored_path = os.path.join(cls.work, "stored.eml")
        with open(cls.stored_path, "wb") as f:
            f.write(cls.stored)

    @classmethod
    def delivered(cls, subject):
        """The file in which Postfix stored the message with this subject."""
        # Postfix delivers through its queue: wait for the file, bounded
        new = os.path.join(cls.env["ZEM_SMTP_MAILDIR"], "new")
        needle = ("\nSubject: %s\n" % subject).encode()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for name in os.listdir(new):
                path = os.path.join(new, name)
                try:
                    if needle in read(path):
                        return path
                except FileNotFoundError:
                    pass
            time.sleep(0.1)
        raise AssertionError("%r did not arrive in %s within 20 s" % (subject, new))

    @staticmethod
    def fast(lib):
        # no pause between steps: these servers answer at once
        lib.set_integer(zem32.ZEM_STEP_INTERVAL, 1)
        lib.set_integer(zem32.ZEM_POLL_SLEEP, 20)

    def setUp(self):
        self.lib = zem32.Session(channels=2, timeout=10).attach()
        self.addCleanup(self.lib.release)
        self.fast(self.lib)
        self.uid = self.fill()
        self.addCleanup(self.remove, self.uid)

    def pop3(self, **options):
        return self.lib.pop3(self.host, self.user, self.password, port=int(self.env["ZEM_POP3_PORT"]), **options)

    def fill(self):
        """A copy of the stored message into the mailbox; its UIDL."""
        cur = os.path.join(self.maildir, "cur")
        before = set(os.listdir(cur))
        subprocess.run(["bash", self.env["ZEM_MAIL_SERVERS_SCRIPT"], "fill", self.env["ZEM_SERVERS_DIR"],
                        "-u", self.user, self.stored_path], check=True, capture_output=True)
        added = [n for n in os.listdir(cur) if n not in before and n.endswith(":2,")]
        self.assertEqual(len(added), 1, added)
        # Dovecot gives the Maildir file name, without its flags, as UIDL
        return added[0].split(":")[0]

    def number_of(self, pop, uid):
        numbers = [n for n, u in pop.uid().items() if u == uid]
        self.assertEqual(len(numbers), 1, "UIDL %s in the listing" % uid)
        return numbers[0]

    def remove(self, uid):
        # whatever the test left behind goes; a connection of its own
        with self.pop3() as pop:
            for n, u in pop.uid().items():
                if u == uid:
                    pop.delete(n)

    def wire_form(self):
        """The stored message as a POP3 server sends it: CR LF, dot-stuffed."""
        lines = self.stored.split(b"\n")[:-1]
        return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n" for line in lines)

    def test_sent_message_as_stored(self):
        self.assertTrue(self.sent_reply.startswith("250 "), self.sent_reply)
        self.assertEqual(self.attach_read, len(self.attachment))
        message = email.message_from_bytes(self.stored, policy=email.policy.default)
        self.assertEqual(message["Subject"], self.subject)
        self.assertEqual(message["To"], "Someone <someone@example.org>, Other <other@example.org>")
        parts = list(message.iter_attachments())
        self.assertEqual([p.get_filename() for p in parts], ["report.bin"])
        self.assertEqual(parts[0].get_content(), self.attachment)
        self.assertIn("with one file attached.", message.get_body(("plain",)).get_content())

    def test_html_with_a_plain_alternative(self):
        subject = "Python HTML %s" % secrets.token_hex(8)
        to = "Someone <someone@example.org>"
        with self.lib.smtp(self.host, "Py Test <pytest@zem.test>", port=int(self.env["ZEM_SMTP_AUTH_PORT"]),
                           user=self.env["ZEM_MAIL_USER"], password=self.env["ZEM_MAIL_PASSWORD"]) as smtp:
            smtp.send(to, subject, "<p>Hello <b>HTML</b></p>\r\n", format=2, alternate="Hello plain\r\n")
            # the library keeps the first alternative for the connection
            with self.assertRaises(ValueError):
                smtp.send(to, subject + " again", "<p>x</p>\r\n", format=2, alternate="another\r\n")
            # until a plain message drops it
            smtp.send(to, subject + " plain", "just text\r\n")
            smtp.send(to, subject + " new", "<p>new</p>\r\n", format=2, alternate="new plain\r\n")
        expected = [(subject, "Hello plain", "<b>HTML</b>"), (subject + " plain", "just text", None),
                    (subject + " new", "new plain", "<p>new</p>")]
        for name, plain, html in expected:
            with self.subTest(subject=name):
                message = email.message_from_bytes(read(self.delivered(name)), policy=email.policy.default)
                self.assertIn(plain, message.get_body(("plain",)).get_content())
                if html is None:
                    self.assertFalse(message.is_multipart())
                else:
                    self.assertIn(html, message.get_body(("html",)).get_content())

    def test_count_size_uid_and_top(self):
        with self.pop3(apop=True) as pop:
            n = self.number_of(pop, self.uid)
            self.assertGreaterEqual(pop.count(), n)
            self.assertEqual(pop.uid(n), self.uid)
            self.assertEqual(pop.size(n), len(self.stored) + self.stored.count(b"\n"))
            head = self.wire_form().split(b"\r\n\r\n")[0] + b"\r\n\r\n"
            self.assertEqual(pop.top(n, 0), head)
            # a small buffer grows until the answer fits
            self.assertEqual(pop.top(n, 2, size=128), self.wire_form()[:len(head)] + b"".join(
                line + b"\r\n" for line in self.wire_form()[len(head):].split(b"\r\n")[:2]))

    def test_fetch_saves_the_message_and_its_attachment(self):
        out = tempfile.mkdtemp(dir=self.work)
        files = os.path.join(out, "files")
        os.mkdir(files)
        with self.pop3() as pop:
            n = self.number_of(pop, self.uid)
            saved = pop.fetch(n, "fetched.eml", out, files)
            count = pop.statistics(zem32.ZEM_STAT_ATTACHMENTS)

            raw = pop.fetch(n, "raw.eml", out, raw=True, silence=0.3)
            self.assertEqual(raw, [])
            self.assertEqual(read(os.path.join(out, "raw.eml")),
                             b"+OK %d octets\r\n" % pop.size(n) + self.wire_form() + b".\r\n")

        fetched = read(os.path.join(out, "fetched.eml"))
        self.assertIn(("Subject: %s\r\n" % self.subject).encode(), fetched)
        self.assertIn(b"with one file attached.", fetched)
        self.assertEqual(len(saved), count)
        self.assertEqual(saved, ["report.bin"])
        self.assertEqual(read(os.path.join(files, "report.bin")), self.attachment)

    def test_delete_takes_effect_when_the_channel_closes(self):
        with self.pop3() as pop:
            n = self.number_of(pop, self.uid)
            count = pop.count()
            pop.delete(n)
            # DELE is taken at once; the message goes at QUIT
            self.assertEqual(pop.last_reply()[:3], "+OK")
        with self.pop3() as pop:
            self.assertEqual(pop.count(), count - 1)
            self.assertNotIn(self.uid, pop.uid().values())

    def test_refusals_raise_with_the_server_reply(self):
        pop = self.pop3()
        n = self.number_of(pop, self.uid)
        missing = n + 1000
        # refused without losing the connection
        for call in (lambda: pop.size(missing), lambda: pop.uid(missing), lambda: pop.delete(missing)):
            with self.assertRaises(zem32.ZemError) as caught:
                call()
            self.assertEqual(caught.exception.code, zem32.ZEM_POP3_ERROR)
            self.assertIn("-ERR", caught.exception.text)
            self.assertTrue(pop.connected)
        # a refused TOP ends the connection, and the channel says so instead of waiting
        with self.assertRaises(zem32.ZemError) as caught:
            pop.top(missing, 0)
        self.assertTrue(caught.exception.text.startswith("POP3 returned error. -ERR"), caught.exception.text)
        self.assertFalse(pop.connected)
        with self.assertRaises(zem32.ZemError) as caught:
            pop.count()
        self.assertEqual(caught.exception.code, zem32.ZEM_NOT_CONNECTED)
        pop.close()

        logins = [
            (lambda: self.lib.pop3(self.host, self.user, "wrong", port=int(self.env["ZEM_POP3_PORT"])),
             zem32.ZEM_POP3_ERROR, "POP3 returned error. -ERR"),
            (lambda: self.lib.smtp(self.host, "Py <py@zem.test>", port=int(self.env["ZEM_SMTP_AUTH_PORT"]),
                                   user=self.user, password="wrong"),
             zem32.ZEM_SMTP_ERROR, "SMTP returned error. 535"),
        ]
        for login, code, text in logins:
            with self.subTest(text=text):
                with self.assertRaises(zem32.ZemError) as caught:
                    login()
                self.assertEqual(caught.exception.code, code)
                self.assertTrue(caught.exception.text.startswith(text), caught.exception.text)

        # without AUTH this port relays for nobody
        with self.lib.smtp(self.host, "Py <py@zem.test>", port=int(self.env["ZEM_SMTP_AUTH_PORT"]), ehlo=False) as smtp:
            with self.assertRaises(zem32.ZemError) as caught:
                smtp.send("Someone <someone@example.org>", "refused", "text")
            self.assertEqual(caught.exception.code, zem32.ZEM_SMTP_ERROR)
            self.assertIn("554", caught.exception.text)
        self.assertEqual(self.lib._open, {})

    def test_example_script(self):
        out = tempfile.mkdtemp(dir=self.work)
        r = subprocess.run(
            [sys.executable, os.path.join(HERE, "example.py"), "--server", self.host,
             "--smtp-port", self.env["ZEM_SMTP_AUTH_PORT"], "--pop3-port", self.env["ZEM_POP3_PORT"],
             "--user", self.user, "--password", self.password, "--to", "Someone <someone@example.org>",
             "--attach", self.attachment_path, "--out", out, "--timeout", "10"],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"sent: 250 .*\(7000 attachment bytes\)")
        self.assertRegex(r.stdout, r"\d+ message\(s\)")
        self.assertIn("fetched: ", r.stdout)


@unittest.skipUnless(os.environ.get("ZEM_TLS_SERVERS_ENV"), "ZEM_TLS_SERVERS_ENV is not set: no TLS mail servers")
class WithTlsServers(unittest.TestCase):
    """TLS and OAuth 2.0 through the binding, against scripts/tls-servers.sh."""

    @classmethod
    def setUpClass(cls):
        cls.env = servers("ZEM_TLS_SERVERS_ENV")
        cls.host = cls.env.get("ZEM_SERVER_HOST", "127.0.0.1")
        cls.user = cls.env["ZEM_MAIL_USER"]
        cls.ca = cls.env["ZEM_TLS_CA_FILE"]
        cls.token = cls.env["ZEM_OAUTH_TOKEN"]
        cls.work = tempfile.mkdtemp(prefix="zem-py-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def port(self, key):
        return int(self.env[key])

    def test_starttls_with_a_token_out_and_pop3s_with_oauthbearer_in(self):
        attachment = secrets.token_bytes(3000)
        path = os.path.join(self.work, "token.bin")
        with open(path, "wb") as f:
            f.write(attachment)
        subject = "Python over TLS %s" % secrets.token_hex(8)
        with zem32.Session(timeout=10) as lib:
            with lib.smtp(self.host, "<%s@zem.test>" % self.user, port=self.port("ZEM_SMTP_STARTTLS_PORT"),
                          user=self.user, tls="starttls", ca_file=self.ca, oauth_token=self.token) as smtp:
                self.assertTrue(smtp.tls_info().startswith("TLSv1.3 "), smtp.tls_info())
                smtp.send("<%s@zem.test>" % self.user, subject, "Protected.\r\n", attachments=[path])
            out = tempfile.mkdtemp(dir=self.work)
            deadline = time.monotonic() + 10
            found = None
            while found is None and time.monotonic() < deadline:
                with lib.pop3(self.host, self.user, port=self.port("ZEM_POP3S_PORT"), tls="implicit",
                              ca_file=self.ca, oauth_token=self.token, oauth_mechanism=2) as pop:
                    for n in range(1, pop.count() + 1):
                        name = "m%d.eml" % n
                        pop.fetch(n, name, out)
                        if ("Subject: %s" % subject).encode() in read(os.path.join(out, name)):
                            found = n
                            pop.delete(n)
                            break
                if found is None:
                    time.sleep(0.2)
        self.assertIsNotNone(found, "the message did not arrive")
        self.assertEqual(read(os.path.join(out, "token.bin")), attachment)

    def test_certificate_failures_raise_with_their_reason(self):
        cases = [("ZEM_SMTPS_WRONGHOST_PORT", zem32.ZEM_CERT_NAME_MISMATCH, "mismatch"),
                 ("ZEM_SMTPS_EXPIRED_PORT", zem32.ZEM_CERT_EXPIRED, "expired"),
                 ("ZEM_SMTPS_SELFSIGNED_PORT", zem32.ZEM_CERT_UNTRUSTED, "self-signed"),
                 ("ZEM_SMTP_NO_TLS_PORT", zem32.ZEM_TLS_NOT_OFFERED, "Server does not offer TLS.")]
        with zem32.Session(timeout=10) as lib:
            for key, code, reason in cases:
                tls = "starttls" if key == "ZEM_SMTP_NO_TLS_PORT" else "implicit"
                with self.assertRaises(zem32.ZemError) as caught:
                    lib.smtp(self.host, "<a@zem.test>", port=self.port(key), tls=tls, ca_file=self.ca)
                self.assertEqual(caught.exception.code, code, key)
                self.assertIn(reason, str(caught.exception))
            # for testing only: no checks at all
            with lib.smtp(self.host, "<a@zem.test>", port=self.port("ZEM_SMTPS_SELFSIGNED_PORT"), tls="implicit",
                          verify=False, user=self.user, password=self.env["ZEM_MAIL_PASSWORD"]) as smtp:
                self.assertNotEqual(smtp.tls_info(), "")
            with self.assertRaises(ValueError):
                lib.smtp(self.host, "<a@zem.test>", tls="ssl")


if __name__ == "__main__":
    unittest.main()
