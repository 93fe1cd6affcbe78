#!/usr/bin/env python3
"""The scripted server side of the wire cases shared by Linux and Windows.

For every case of wire_cases.c this runner listens on 127.0.0.1, starts the
client program (the Linux build, or the Windows build under Wine) with the
case's name, the port and a scratch directory, plays the case's script,
checks every line the client sends, and writes a transcript: what the client
printed and what it sent on the wire, with the parts that change from run to
run (date, boundary) replaced. Exit status 0 when every case passed.

    wire_cases.py run --out FILE [--windows] -- CLIENT-COMMAND...
    wire_cases.py compare LINUX-TRANSCRIPT WINDOWS-TRANSCRIPT
    wire_cases.py compare-with-linux WINDOWS-TRANSCRIPT
        (the Linux transcript named by ZEM_LINUX_WIRE_TRANSCRIPT; exit
        status 77 when there is none)

--windows gives the client its directory as Z:\\... (Wine's drive for /).
compare prints every case whose transcripts differ, apart from the
differences the cases allow (file names made safe on Windows, paths).
"""
import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT = 5.0


def b64(text):
    return base64.b64encode(text.encode()).decode()


def message(parts):
    """A multipart message with base64 attachments, LF line ends."""
    lines = ["From: Ann <ann@example.org>", "To: joe@example.com", "Subject: files",
             "MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="BB"', "",
             "--BB", "Content-Type: text/plain", "", "The text.", ""]
    for name, content in parts:
        lines += ["--BB", "Content-Type: application/octet-stream",
                  'Content-Disposition: attachment; filename="%s"' % name,
                  "Content-Transfer-Encoding: base64", "", b64(content), ""]
    lines += ["--BB--", ""]
    return "\r\n".join(lines)


NOTES = message([("notes.txt", "Notes for the meeting.\r\n")])
HOSTILE = message([("../evil.txt", "up\r\n"), ("CON.txt", "device\r\n"), ("trail. ", "dots\r\n"),
                   ("COM1", "port\r\n"), ("a<b>.txt", "angle\r\n"), ("sub\\x.txt", "back\r\n")])


def pop3_login():
    return [("send", "+OK ready\r\n"), ("expect", "USER joe"), ("send", "+OK\r\n"),
            ("expect", "PASS secret"), ("send", "+OK logged in\r\n")]


def retr(msg):
    body = msg.replace("\r\n.", "\r\n..")
    return pop3_login() + [
        ("expect", "STAT"), ("send", "+OK 1 300\r\n"),
        ("expect", "LIST 1"), ("send", "+OK 1 300\r\n"),
        ("expect", "RETR 1"), ("send", "+OK 300 octets\r\n" + body + ".\r\n"),
        ("expect", "QUIT"), ("send", "+OK bye\r\n"), ("close",)]


def smtp_envelope(rcpt):
    return [("expect", "MAIL FROM:<joe@example.com>"), ("send", "250 ok\r\n"),
            ("expect", "RCPT TO:" + rcpt), ("send", "250 ok\r\n"),
            ("expect", "DATA"), ("send", "354 go ahead\r\n"),
            ("data",), ("send", "250 queued\r\n"),
            ("expect", "QUIT"), ("send", "221 bye\r\n"), ("close",)]


# case name -> script (None: nothing listens on the port)
CASES = {
    "attach_release": [],
    "error_texts": [],
    "codecs": [],
    "refused": None,
    "refused_while_waiting": None,
    "smtp_send": [("send", "220 test ready\r\n"), ("expect_re", r"HELO \S+"), ("send", "250 hello\r\n")]
    + smtp_envelope("<ann@example.org>"),
    "smtp_auth_attachments": [
        ("send", "220 test ready\r\n"), ("expect_re", r"EHLO \S+"),
        ("send", "250-hello\r\n250 AUTH LOGIN\r\n"), ("expect", "AUTH LOGIN"),
        ("send", "334 VXNlcm5hbWU6\r\n"), ("expect", b64("joe")),
        ("send", "334 UGFzc3dvcmQ6\r\n"), ("expect", b64("secret")),
        ("send", "235 ok\r\n")] + smtp_envelope("<ann@example.org>"),
    "pop3_retrieve": retr(NOTES),
    "forward_slashes": retr(NOTES),
    "hostile_names": retr(HOSTILE),
    "step_by_step": pop3_login() + [("expect", "STAT"), ("send", "+OK 2 640\r\n"),
                                    ("expect", "QUIT"), ("send", "+OK bye\r\n"), ("close",)],
    "silent_server": [("wait", 2.0), ("close",)],
    "date_header": [],
    "cram_md5_quoted_printable": [
        ("send", "220 hi\r\n"), ("expect_re", r"EHLO \S+"), ("send", "250-host\r\n250 AUTH CRAM-MD5\r\n"),
        ("expect", "AUTH CRAM-MD5"),
        ("send", "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"),
        ("expect", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"), ("send", "235 2.7.0 ok\r\n"),
        ("expect", "VRFY ann"), ("send", "250 Ann <ann@example.org>\r\n"),
        ("expect", "MAIL FROM:<joe@example.com>"), ("send", "250 ok\r\n"),
        ("expect", "RCPT TO:<ann@example.org>"), ("send", "250 ok\r\n"),
        ("expect", "RCPT TO:<cc@example.org>"), ("send", "250 ok\r\n"),
        ("expect", "RCPT TO:<bcc@example.org>"), ("send", "250 ok\r\n"),
        ("expect", "DATA"), ("send", "354 go ahead\r\n"), ("data",), ("send", "250 queued\r\n"),
        ("expect", "QUIT"), ("send", "221 bye\r\n"), ("close",)],
    "mailbox": pop3_login() + [
        ("expect", "STAT"), ("send", "+OK 2 320\r\n"),
        ("expect", "LIST 2"), ("send", "+OK 2 120\r\n"),
        ("expect", "LIST 9"), ("send", "-ERR no such message\r\n"),
        ("expect", "UIDL"), ("send", "+OK\r\n1 first\r\n2 second\r\n.\r\n"),
        ("expect", "UIDL 2"), ("send", "+OK 2 second\r\n"),
        ("expect", "TOP 1 1"), ("send", "+OK\r\nSubject: hi\r\n\r\n..first line\r\n.\r\n"),
        ("expect", "DELE 1"), ("send", "+OK deleted\r\n"),
        ("expect", "NOOP"), ("send", "+OK\r\n"),
        ("expect", "QUIT"), ("send", "+OK bye\r\n"), ("close",)],
}

# the body formats, sent as plain SMTP
for n in (1, 2, 3, 4):
    CASES["format_%d" % n] = CASES["smtp_send"]

# The received messages of tests/corpus, each retrieved with its
# attachments: the message file must be the .saved file, and the saved files
# are compared between the systems. The unnamed ones are saved only when
# decoding is asked for (ZEM_DECODE_ATTACHMENTS 1).
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")
CORPUS_DECODE = {"unnamed": "1", "unnamed_part": "1"}
for eml in sorted(f for f in os.listdir(CORPUS) if f.endswith(".eml")):
    text = open(os.path.join(CORPUS, eml), "rb").read().decode("latin-1").replace("\n", "\r\n")
    CASES["corpus_" + eml[:-4]] = retr(text)


# the zone the date case runs in: daylight saving time from October to
# April, standard time the rest of the year
DATE_ZONE = "Australia/Sydney"


def zone_offset(zone):
    """The zone's offset now as the Date line writes it (+1100)."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = zone
    time.tzset()
    minutes = time.localtime().tm_gmtoff // 60
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()
    sign = "+" if minutes >= 0 else "-"
    return "%s%02d%02d" % (sign, abs(minutes) // 60, abs(minutes) % 60)


class Player(threading.Thread):
    def __init__(self, listener, script):
        super().__init__(daemon=True)
        self.listener, self.script = listener, script
        self.failures, self.wire = [], []

    def run(self):
        try:
            self.play()
        except Exception as e:  # a failed step ends the script
            self.failures.append("%s: %s" % (type(e).__name__, e))

    def play(self):
        self.listener.settimeout(TIMEOUT)
        conn, _ = self.listener.accept()
        conn.settimeout(TIMEOUT)
        pending = b""

        def line():
            nonlocal pending
            while b"\n" not in pending:
                chunk = conn.recv(4096)
                if not chunk:
                    raise EOFError("connection closed while a line was expected")
                pending += chunk
            text, pending = pending.split(b"\n", 1)
            self.wire.append(text.decode("latin-1") + "\n")
            if not text.endswith(b"\r"):
                raise ValueError("line without CR: %r" % text)
            return text[:-1].decode("latin-1")

        try:
            for step in self.script:
                kind = step[0]
                if kind == "send":
                    conn.sendall(step[1].encode("latin-1"))
                elif kind == "expect":
                    got = line()
                    if got != step[1]:
                        raise ValueError("expected %r, got %r" % (step[1], got))
                elif kind == "expect_re":
                    got = line()
                    if not re.fullmatch(step[1], got):
                        raise ValueError("expected /%s/, got %r" % (step[1], got))
                elif kind == "data":
                    while line() != ".":
                        pass
                elif kind == "wait":
                    time.sleep(step[1])
                elif kind == "close":
                    # the client's QUIT was answered: whatever else comes is recorded
                    conn.settimeout(1.0)
                    try:
                        rest = conn.recv(4096)
                        if rest:
                            self.wire.append(rest.decode("latin-1"))
                    except OSError:
                        pass
        finally:
            conn.close()


def normalise(text):
    text = re.sub(r"Date: [^\r\n]*", "Date: D", text)
    text = re.sub(r"Message-ID: <[^>\r\n]*>", "Message-ID: <M>", text)
    text = re.sub(r"=====_[^=\s\"]*_=====", "B", text)
    # a message's boundaries are fresh and random
    text = re.sub(r"=_[ma][0-9a-f]+_=", "B", text)
    text = re.sub(r"(HELO|EHLO) \S+", r"\1 H", text)
    return text


def run_case(name, client, windows, work):
    script = CASES[name]
    scratch = os.path.join(work, name)
    os.makedirs(scratch)
    # the case's files go one level down, so that "..\evil.txt" would land in scratch
    inner = os.path.join(scratch, "dir")
    os.makedirs(inner)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    player = None
    if script is None:
        listener.close()  # a port nobody listens on: the connect is refused
    else:
        listener.listen(1)
        if script:
            player = Player(listener, script)
            player.start()
    given = "Z:" + inner.replace("/", "\\") if windows else inner
    started = time.monotonic()
    # the output goes through a file, not a pipe: Wine's background
    # processes, started by the first program, would hold a pipe open
    os.makedirs(os.path.join(work, "out"), exist_ok=True)
    output = os.path.join(work, "out", name + ".txt")
    errors = os.path.join(work, "out", name + ".err")
    with open(output, "wb") as sink, open(errors, "wb") as err:
        try:
            extra = [CORPUS_DECODE.get(name[7:], "0")] if name.startswith("corpus_") else []
            code = subprocess.run(client + [name, str(port), given] + extra, stdout=sink, stderr=err,
                                  stdin=subprocess.DEVNULL, timeout=60,
                                  env=dict(os.environ, TZ=DATE_ZONE)).returncode
        except subprocess.TimeoutExpired:
            code = -1
    with open(output, "rb") as f:
        out = f.read().decode("latin-1")
    if code == -1:
        out += "<time-out>\n"
    if player is not None:
        player.join(TIMEOUT + 3)
    if script is not None:
        listener.close()
    failures = list(player.failures) if player else []
    if code != 0:
        failures.append("client exit status %d" % code)
        with open(errors, "rb") as f:
            failures += f.read().decode("latin-1").splitlines()[-10:]
    if name == "date_header" and "offset = %s\n" % zone_offset(DATE_ZONE) not in out.replace("\r\n", "\n"):
        failures.append("the Date line's offset is not %s, the offset of %s" % (zone_offset(DATE_ZONE), DATE_ZONE))
    outside = sorted(os.listdir(scratch))
    if outside != ["dir"]:
        failures.append("files outside the directory: %s" % outside)
    wire = "".join(player.wire) if player else ""
    transcript = "== %s\n%s-- wire\n%s" % (name, out.replace("\r\n", "\n"), normalise(wire))
    if name.startswith("corpus_"):
        # the message file as the corpus says, with the attachment directory
        # and the system's separator after it
        expected = open(os.path.join(CORPUS, name[7:] + ".saved"), "rb").read().decode("latin-1")
        expected = expected.replace("\n", "\r\n").replace("@ATTACH@/", given + ("\\" if windows else "/"))
        saved = os.path.join(inner, "msg.eml")
        got = open(saved, "rb").read().decode("latin-1") if os.path.exists(saved) else "<missing>"
        if got != expected:
            failures.append("the message file differs from %s.saved" % name[7:])
        import hashlib
        transcript += "-- files\n"
        for f in sorted(os.listdir(inner.encode())):
            if f in (b"msg.eml", b"case.log"):
                continue
            data = open(os.path.join(inner.encode(), f), "rb").read()
            transcript += "%r %d %s\n" % (f, len(data), hashlib.md5(data).hexdigest())
    # the debug log the case wrote, with what differs from run to run replaced
    log = os.path.join(inner, "case.log")
    if os.path.exists(log):
        text = open(log, "rb").read().decode("latin-1")
        # the directory, and the separator after it (\\ on Windows, / on Linux)
        slashed = given.replace("\\", "/")
        text = text.replace(given + ("\\" if windows else "/"), "DIR/").replace(given, "DIR")
        text = text.replace(slashed + ("\\" if windows else "/"), "DIR/").replace(slashed, "DIR")
        # the state lines go: whether a state that waits for a reply runs as
        # a step of its own depends on how soon the reply comes
        text = re.sub(r"<[ 0-9]{3}:[0-9]+>\r?\n", "", text)
        text = re.sub(r"ERROR\([0-9]+\)", "ERROR(T)", text)
        text = re.sub(r"FileHandle=[0-9]+", "FileHandle=H", text)
        text = re.sub(r"LocalHost = '[^']*'", "LocalHost = 'T'", text)
        text = re.sub(r"Socket=[0-9]+, RemoteAddr=([0-9a-f]+), RemotePort=-?[0-9]+", r"Socket=T, RemoteAddr=\1, RemotePort=T", text)
        text = re.sub(r"RemotePort=\d+|port \d+|:%d\b" % port, "PORT", text)
        transcript += "-- log\n" + normalise(text).replace("\r\n", "\n")
    return failures, transcript, time.monotonic() - started


def run(argv):
    out = argv[argv.index("--out") + 1]
    windows = "--windows" in argv
    client = argv[argv.index("--") + 1:]
    work = tempfile.mkdtemp(prefix="zem-wire-")
    transcripts, failed = [], 0
    try:
        for name in CASES:
            failures, transcript, seconds = run_case(name, client, windows, work)
            transcripts.append(transcript)
            status = "ok" if not failures else "FAILED"
            print("%-24s %s (%.1f s)" % (name, status, seconds))
            if failures:
                failed += 1
                print(transcript)
                for f in failures:
                    print("  " + f)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open(out, "w") as f:
        f.write("".join(transcripts))
    print("%d of %d cases passed" % (len(CASES) - failed, len(CASES)))
    return 1 if failed else 0


# Differences the cases allow, per case: the Windows build makes device
# names, trailing dots or blanks and <>"|?* safe in saved file names.
ALLOWED = {
    "hostile_names": "Windows makes device names and trailing dots or blanks safe in saved file names",
    "corpus_names": "a name with Latin-1 letters is created through the system's ANSI code page on Windows, "
                    "which Wine stores in UTF-8; Linux keeps the received bytes",
}


def split(path):
    cases = {}
    for block in open(path).read().split("== ")[1:]:
        name, _, body = block.partition("\n")
        cases[name] = body
    return cases


def compare(linux, windows):
    a, b = split(linux), split(windows)
    same, differ, bad = 0, 0, 0
    for name in CASES:
        if name not in a or name not in b:
            print("%-24s missing" % name)
            bad += 1
        elif a[name] == b[name]:
            same += 1
        else:
            differ += 1
            print("%-24s differs%s" % (name, " (allowed: %s)" % ALLOWED[name] if name in ALLOWED else ""))
            import difflib
            for d in difflib.unified_diff(a[name].splitlines(), b[name].splitlines(), "linux", "windows", lineterm="", n=0):
                print("    " + d)
            if name not in ALLOWED:
                bad += 1
    print("%d cases on both systems: %d the same, %d different (%d not allowed)" % (len(CASES), same, differ, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "run":
        sys.exit(run(sys.argv[2:]))
    if len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "compare-with-linux":
        linux = os.environ.get("ZEM_LINUX_WIRE_TRANSCRIPT", "")
        if not linux or not os.path.exists(linux):
            print("no Linux transcript (ZEM_LINUX_WIRE_TRANSCRIPT): skipped")
            sys.exit(77)
        sys.exit(compare(linux, sys.argv[2]))
    print(__doc__)
    sys.exit(2)
