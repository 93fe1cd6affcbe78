"""zem32 for Python: the e-mail library through ctypes.

Usage::

    import zem32

    with zem32.Session(channels=2, timeout=30) as lib:
        with lib.smtp("mail.example.com", "Me <me@example.com>", port=587,
                      user="me", password="secret") as smtp:
            smtp.send("You <you@example.com>", "Report", "Hello,\\r\\nthe report.\\r\\n",
                      attachments=["report.pdf"])
        with lib.pop3("mail.example.com", "me", "secret") as pop:
            for n in range(1, pop.count() + 1):
                print(n, pop.size(n), pop.uid(n))
                saved = pop.fetch(n, "msg%d.eml" % n, "inbox", "inbox/files")
                pop.delete(n)          # takes effect when the channel closes

Every convenience call blocks until it is done and raises ZemError (with
.code, .name and .text, the library's text with the server's reply) when
the library returns a negative code or the server refuses. After most
failures the library has dropped the connection: the channel then raises
ZEM_NOT_CONNECTED instead of calling the server; close() it and connect
again. The 26 functions of include/zem32.h are there unchanged too, as
zem32.zemAttach(...) and so on (or Session.raw), with the header's types;
all the header's constants are module constants (zem32.ZEM_SMTP_PORT,
zem32.ZEM_STAT_VERSION, ...).

Finding the library, first match wins:
  1. the environment variable ZEM32_LIBRARY, a full path (nothing else is
     tried when it is set);
  2. libzem32.so / libzem32.so.3 (zem32.dll on Windows) in this file's
     directory;
  3. the loader's search path: ctypes.util.find_library("zem32"), then
     "libzem32.so.3", then "libzem32.so".
zem32.load(path) loads a given file instead; it must come before any other
use of the library.

Texts: a str argument goes to the library encoded as latin-1, bytes go as
they are; file and directory names go through os.fsencode. Output buffers
are made with ctypes.create_string_buffer. The library is one per process:
one Session at a time, and the timing parameters (time-outs, step interval)
are process-wide. Python 3.9 or later, standard library only.
"""

import ctypes
import ctypes.util
import os
import sys
import threading

__all__ = ["ZemError", "Session", "Channel", "SmtpChannel", "Pop3Channel", "load", "library_path",
           "error_text", "encode", "decode", "extract_text", "extract_line", "verify_format", "FUNCTIONS"]

# ---- return codes -----------------------------------------------------------
ZEM_SOCKET_CLOSED = -1
ZEM_WINSOCK_BLOCKING = -4
ZEM_BAD_STATUS_FLAG = -5
ZEM_INVALID_SOCKET = -7
ZEM_TIMEOUT = -8
ZEM_NO_SOCKADDR = -9
ZEM_NO_HOST_NAME = -12
ZEM_CANNOT_CREATE_SOCKET = -18
ZEM_RESPONSE_OVERFLOW = -31
ZEM_BAD_ADDRESS_CHAR = -32
ZEM_NO_WINSOCK = -34
ZEM_CANNOT_OPEN_FILE = -35
ZEM_CONNECT_ERROR = -36
ZEM_EMPTY_ADDRESS = -37
ZEM_NULL_FROM = -38
ZEM_MISSING_AT = -39
ZEM_NO_FROM_ADDRESS = -40
ZEM_MISSING_LT = -41
ZEM_MISSING_GT = -43
ZEM_NOT_CONNECTED = -44
ZEM_NO_RECIPIENT = -45
ZEM_SERVER_NOT_FOUND = -46
ZEM_NULL_POINTER = -47
ZEM_NULL_TO = -48
ZEM_SMTP_ERROR = -49
ZEM_NO_SERVER = -50
ZEM_READ_ERROR = -51
ZEM_WRITE_ERROR = -52
ZEM_TOO_MANY_AT = -53
ZEM_UNEXPECTED_GT = -54
ZEM_NO_MEMORY = -55
ZEM_BAD_SERVER_NAME = -56
ZEM_NO_APOP_TIMESTAMP = -57
ZEM_SMTP_ONLY = -58
ZEM_POP3_ONLY = -59
ZEM_NO_USER = -61
ZEM_NO_PASSWORD = -62
ZEM_POP3_ERROR = -63
ZEM_NO_SUCH_MESSAGE = -64
ZEM_NO_FILENAME = -65
ZEM_NO_EMAIL_PATH = -66
ZEM_CANNOT_CREATE_FILE = -67
ZEM_NULL_BUFFER = -68
ZEM_BUFFER_TOO_SMALL = -69
ZEM_NO_ATTACH_PATH = -70
ZEM_NOT_ATTACHED = -71
ZEM_ALREADY_ATTACHED = -72
ZEM_BAD_CHANNEL = -73
# zemDriver: no step was taken, call again
ZEM_CALL_AGAIN = 9999

# ---- integer parameter codes (zemIntegerParam) --------------------------------
ZEM_STEP_INTERVAL = 1
ZEM_REPLY_TIMEOUT = 2
ZEM_CONNECT_TIMEOUT = 3
ZEM_BODY_STEP_DELAY = 5
ZEM_BODY_AND_POP3_WAIT = 6
ZEM_MESSAGE_FORMAT = 8
ZEM_BLOCKING_MODE = 9
ZEM_NUMBER_SAVED_FILES = 10
ZEM_BODY_TIMEOUT = 11
ZEM_POP3_REPLY_WAIT = 12
ZEM_POLL_SLEEP = 13
ZEM_DECODE_ATTACHMENTS = 14
ZEM_SMTP_PORT = 15
ZEM_POP3_PORT = 16
ZEM_MAX_LINE_LENGTH = 17
ZEM_BLOCKING_CONNECT = 18
ZEM_ALLOW_8BIT = 19
ZEM_OMIT_SAVED_NOTES = 21
ZEM_OMIT_TO_HEADER = 22
ZEM_RECIPIENT_SEPARATOR = 23
ZEM_CLEANUP_ON_RELEASE = 24
ZEM_ATTACHMENT_SEPARATOR = 25
ZEM_ATTACH_NAME_SEPARATOR = 26
ZEM_IMAGE_CONTENT_TYPES = 27
ZEM_RETRIEVAL_MODE = 28
ZEM_USE_EHLO = 29
ZEM_USE_APOP = 30
ZEM_CLOSE_PAUSE = 31
ZEM_LOGIN_PACING = 32

# ---- string parameter codes (zemStringParam) ----------------------------------
ZEM_LOG_FILE = 20
ZEM_WRITE_BUFFER_FILE = 41
ZEM_REPLY_TO = 50
ZEM_EXTRA_HEADERS = 51
ZEM_LOG_TEXT = 52
ZEM_FROM_ADDRESS = 53
ZEM_CONTENT_TYPE = 54
ZEM_TRANSFER_ENCODING = 55
ZEM_ADD_HEADER = 56
ZEM_AUTH_PASSWORD = 57
ZEM_USER_NAME = 58
ZEM_ALTERNATE_TEXT = 59
ZEM_CHARSET = 60

# ---- statistics codes (zemStatistics) -----------------------------------------
ZEM_STAT_STEPS = 2
ZEM_STAT_REPLY_CODE = 3
ZEM_STAT_SOCKET_ERROR = 4
ZEM_STAT_BODY_READ = 10
ZEM_STAT_ATTACH_READ = 11
ZEM_STAT_READ_TOTAL = 12
ZEM_STAT_BODY_SENT = 13
ZEM_STAT_ATTACH_SENT = 14
ZEM_STAT_SENT_TOTAL = 15
ZEM_STAT_VERSION = 16
ZEM_STAT_MESSAGE_COUNT = 17
ZEM_STAT_MESSAGE_SIZE = 18
ZEM_STAT_BUFFER_USED = 19
ZEM_STAT_CONNECTED = 20
ZEM_STAT_ATTACHMENTS = 22
ZEM_STAT_VERIFY_RESULT = 24
ZEM_STAT_BUILD = 26
ZEM_STAT_SOCKET = 27

# ---- debug codes (zemDebug) ---------------------------------------------------
ZEM_DEBUG_DATE_LINE = -12
ZEM_DEBUG_LAST_REPLY = 23
ZEM_DEBUG_SERVER_ADDRESS = 25
ZEM_DEBUG_LOCAL_ADDRESS = 28
ZEM_DEBUG_SAVED_FILES = 29
ZEM_DEBUG_RECIPIENT = 30
ZEM_DEBUG_TOP_BUFFER = 40
ZEM_DEBUG_MEMORY_CHECK = -2

# ---- TLS and OAuth 2.0 ----------------------------------------------------------
ZEM_TLS_NOT_OFFERED = -74
ZEM_TLS_HANDSHAKE_FAILED = -75
ZEM_CERT_UNTRUSTED = -76
ZEM_CERT_EXPIRED = -77
ZEM_CERT_NAME_MISMATCH = -78
ZEM_TLS_UNAVAILABLE = -79
ZEM_TLS_MODE = 33
ZEM_TLS_VERIFY = 34
ZEM_OAUTH_MECHANISM = 35
ZEM_TLS_MODE_PLAIN = 0
ZEM_TLS_MODE_STARTTLS = 1
ZEM_TLS_MODE_IMPLICIT = 2
ZEM_TLS_CA_FILE = 61
ZEM_OAUTH_TOKEN = 62
ZEM_TLS_HOST_NAME = 63
ZEM_DEBUG_TLS = 41

# the return codes by value, for ZemError.name
ERROR_NAMES = {value: name for name, value in list(globals().items())
               if name.startswith("ZEM_") and isinstance(value, int) and value < 0
               and not name.startswith("ZEM_DEBUG_")}


# ---- the raw functions --------------------------------------------------------

class Text(ctypes.c_char_p):
    """A const char * argument: bytes as they are, str encoded as latin-1, None as NULL."""

    @classmethod
    def from_param(cls, value):
        if isinstance(value, str):
            value = value.encode("latin-1")
        return ctypes.c_char_p.from_param(value)


class Buffer(ctypes.POINTER(ctypes.c_char)):
    """A char * the library writes into: ctypes.create_string_buffer(size) or
    None. bytes and str are refused (plain ctypes would pass a pointer into
    the immutable object)."""

    @classmethod
    def from_param(cls, value):
        if isinstance(value, (bytes, str)):
            raise TypeError("the library writes into this argument: use ctypes.create_string_buffer")
        return ctypes.POINTER(ctypes.c_char).from_param(value)


_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32

# every exported function: its argument types, in the header's order; each
# returns int32_t
FUNCTIONS = {
    "zemAttach": (_i32,),
    "zemRelease": (),
    "zemErrorText": (_i32, _i32, Buffer, _i32),
    "zemIntegerParam": (_i32, _u32, _i32),
    "zemStringParam": (_i32, _u32, Text),
    "zemStatistics": (_i32, _i32),
    "zemDebug": (_i32, _i32, Buffer, _i32),
    "zemDriver": (_i32,),
    "zemClose": (_i32,),
    "zemAbort": (_i32,),
    "zemCommand": (_i32, Text),
    "zemSmtpConnect": (_i32, Text, Text, Text),
    "zemSendEmail": (_i32, Text, Text, Text, Text, Text, Text),
    "zemVerifyUser": (_i32, Text),
    "zemPop3Connect": (_i32, Text, Text, Text),
    "zemGetEmailCount": (_i32,),
    "zemGetEmailSize": (_i32, _i32),
    "zemGetEmailUID": (_i32, _i32, Buffer, _i32),
    "zemDeleteEmail": (_i32, _i32),
    "zemGetEmailLines": (_i32, _i32, _i32, Buffer, _i32),
    "zemGetEmailFile": (_i32, _i32, Text, Text, Text),
    "zemEncodeBuffer": (Text, Buffer, _i32),
    "zemDecodeBuffer": (Text, Buffer, _i32),
    "zemExtractText": (Text, Text, Buffer, _i32),
    "zemExtractLine": (Text, _i32, Buffer, _i32),
    "zemVerifyFormat": (Text,),
}

_here = os.path.dirname(os.path.abspath(__file__))
_lock = threading.Lock()
_library = None
_library_path = None


def _candidates():
    """(how, name) pairs in the order they are tried."""
    chosen = os.environ.get("ZEM32_LIBRARY")
    if chosen:
        yield "ZEM32_LIBRARY", chosen
        return
    names = ["zem32.dll"] if sys.platform == "win32" else ["libzem32.so", "libzem32.so.3"]
    for name in names:
        path = os.path.join(_here, name)
        if os.path.exists(path):
            yield "next to zem32.py", path
    # find_library may run ldconfig or the compiler: only asked when needed
    found = ctypes.util.find_library("zem32")
    if found:
        yield "find_library", found
    for name in names[::-1]:
        yield "loader path", name


def _open(path):
    # the header declares __stdcall on 32-bit Windows only
    if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4:
        return ctypes.WinDLL(path)
    return ctypes.CDLL(path)


def _declare(lib):
    for name, argtypes in FUNCTIONS.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_int32


def load(path=None):
    """The library, with every function typed; loaded on first use.

    With path, that file is loaded (unless a library is loaded already,
    which is an error when it is another file)."""
    global _library, _library_path
    with _lock:
        if _library is not None:
            if path is not None and os.path.abspath(path) != os.path.abspath(_library_path):
                raise RuntimeError("zem32: %s is loaded already" % _library_path)
            return _library
        tried = []
        candidates = [("load()", os.fspath(path))] if path is not None else _candidates()
        for how, name in candidates:
            try:
                lib = _open(name)
            except OSError as e:
                tried.append("%s (%s): %s" % (name, how, e))
                continue
            _declare(lib)
            _library, _library_path = lib, name
            return lib
        raise OSError("zem32: library not found; set ZEM32_LIBRARY to its full path. Tried:\n  "
                      + ("\n  ".join(tried) or "nothing"))


def library_path():
    """The file the library was loaded from (loading it when needed)."""
    load()
    return _library_path


def __getattr__(name):
    # the raw functions as module attributes, loaded on first use
    if name in FUNCTIONS:
        return getattr(load(), name)
    raise AttributeError("module 'zem32' has no attribute %r" % name)


# ---- errors -------------------------------------------------------------------

def _text_bytes(value):
    if value is None or isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("latin-1")
    raise TypeError("expected str or bytes, got %s" % type(value).__name__)


def _path_bytes(value):
    if value is None or isinstance(value, bytes):
        return value
    return os.fsencode(value)


def _decode(raw):
    return raw.decode("latin-1")


def error_text(code, channel=0):
    """zemErrorText: the text of code; for -36, -49 and -63 the channel's last
    reply follows it. "" for an unknown code or while no Session is attached."""
    buffer = ctypes.create_string_buffer(4096)
    n = load().zemErrorText(channel, code, buffer, len(buffer))
    return _decode(buffer.raw[:n]).rstrip() if n > 0 else ""


class ZemError(Exception):
    """A negative result of the library: .code, .text (zemErrorText's text)
    and .name (the constant's name, None for socket codes)."""

    def __init__(self, code, text=None):
        if text is None:
            text = error_text(code)
        self.code = code
        self.text = text or "zem32 error"
        self.name = ERROR_NAMES.get(code)
        self.socket_error = 0
        super().__init__(code, self.text)

    def __str__(self):
        return "%s (%d)" % (self.text, self.code)


# ---- text utilities (no Session needed) ---------------------------------------

def encode(data):
    """zemEncodeBuffer: base64 in lines of at most 76 characters, each ended by CR LF."""
    data = _text_bytes(data)
    if not data:
        return b""
    full, rest = divmod(len(data), 57)
    size = full * 78 + ((rest + 2) // 3 * 4 + 2 if rest else 0) + 1
    target = ctypes.create_string_buffer(size)
    n = load().zemEncodeBuffer(data, target, len(data))
    return target.raw[:n]


def decode(text):
    """zemDecodeBuffer: the bytes of base64 text (lines ended by CR LF)."""
    text = _text_bytes(text)
    if not text:
        return b""
    target = ctypes.create_string_buffer(len(text) // 4 * 3 + 4)
    n = load().zemDecodeBuffer(text, target, len(text))
    return target.raw[:n]


def _like(text, raw):
    return _decode(raw) if isinstance(text, str) else raw


def extract_text(text, pattern):
    """zemExtractText: the line of text from where pattern is found (letter
    case ignored) through its LF; None when pattern is not there. Returns str
    for str text, bytes for bytes."""
    data = _text_bytes(text)
    buffer = ctypes.create_string_buffer(len(data) + 2)
    n = load().zemExtractText(data, pattern, buffer, len(buffer))
    return _like(text, buffer.raw[:n]) if n > 0 else None


def extract_line(text, number):
    """zemExtractLine: line number (1 = first) of text with its LF; None when
    there is no such line."""
    data = _text_bytes(text)
    buffer = ctypes.create_string_buffer(len(data) + 2)
    n = load().zemExtractLine(data, number, buffer, len(buffer))
    return _like(text, buffer.raw[:n]) if n > 0 else None


def verify_format(address):
    """zemVerifyFormat: 1 when address ("Name <user@host>") is well formed,
    else the negative code (ZEM_MISSING_LT, ZEM_MISSING_AT, ...)."""
    return load().zemVerifyFormat(address)


# ---- sessions and channels ----------------------------------------------------

def _join(entries, what):
    """A list for the library: one str, or a sequence joined with ','."""
    if entries is None or isinstance(entries, (str, bytes)):
        return _text_bytes(entries)
    parts = [_text_bytes(e) for e in entries]
    for p in parts:
        if b"," in p:
            raise ValueError("a %s holds a ',' (the library's separator): %r" % (what, p))
    return b",".join(parts) or None


def _attachment_list(attachments):
    """Paths, or (path, shown name) pairs, as "path|name,path..."."""
    if not attachments:
        return None
    if isinstance(attachments, (str, bytes, os.PathLike)):
        attachments = [attachments]
    entries = []
    for a in attachments:
        if isinstance(a, tuple):
            path, shown = a
            entry = _path_bytes(path) + b"|" + _text_bytes(shown)
        else:
            entry = _path_bytes(a)
        if b"," in entry:
            raise ValueError("an attachment holds a ',' (the library's separator): %r" % entry)
        entries.append(entry)
    return b",".join(entries)


class Session:
    """zemAttach and zemRelease around a block; hands out channels.

    timeout (seconds) sets the process-wide time-outs: reply, connect, body
    and the POP3 reply wait (the library's default is 25 s for the first
    and 60 s for the connect)."""

    def __init__(self, channels=1, timeout=None, library=None):
        if not 1 <= channels <= 128:
            raise ValueError("channels must be 1 to 128")
        self.raw = load(library)
        self.channels = channels
        self.timeout = timeout
        self.attached = False
        self._open = {}

    def attach(self):
        r = self.raw.zemAttach(self.channels)
        if r < 0:
            raise ZemError(r, self._text(r, "zemAttach"))
        self.attached = True
        self._pop3_wait = 25000   # the library's default
        if self.timeout is not None:
            ms = int(self.timeout * 1000)
            for code in (ZEM_REPLY_TIMEOUT, ZEM_CONNECT_TIMEOUT, ZEM_BODY_TIMEOUT, ZEM_POP3_REPLY_WAIT):
                self.set_integer(code, ms)
        return self

    def release(self):
        """Drops the channels still open (without QUIT) and releases the library."""
        for channel in list(self._open.values()):
            channel.abort()
        if self.attached:
            self.raw.zemRelease()
            self.attached = False

    def __enter__(self):
        return self.attach()

    def __exit__(self, kind, value, trace):
        if kind is None:
            # a normal end: open channels say QUIT, so POP3 deletions count
            for channel in list(self._open.values()):
                try:
                    channel.close()
                except ZemError:
                    pass
        self.release()
        return False

    def _text(self, code, what):
        # texts need an attached library; before that, the code's name
        return error_text(code) or "%s: %s" % (what, ERROR_NAMES.get(code, "error"))

    def _take(self, channel):
        if not self.attached:
            raise ZemError(ZEM_NOT_ATTACHED, self._text(ZEM_NOT_ATTACHED, "channel"))
        if channel is None:
            free = [n for n in range(self.channels) if n not in self._open]
            if not free:
                raise ZemError(ZEM_BAD_CHANNEL, "all %d channels are in use" % self.channels)
            return free[0]
        if not 0 <= channel < self.channels or channel in self._open:
            raise ZemError(ZEM_BAD_CHANNEL, "channel %d is out of range or in use" % channel)
        return channel

    # settings and diagnostics that concern no particular channel
    def set_integer(self, code, value, channel=0):
        """zemIntegerParam; the timing codes are process-wide whatever the channel."""
        r = self.raw.zemIntegerParam(channel, code, value)
        if r < 0:
            raise ZemError(r, self._text(r, "zemIntegerParam(%d)" % code))
        if code in (ZEM_POP3_REPLY_WAIT, ZEM_BODY_AND_POP3_WAIT):
            self._pop3_wait = value   # for fetch(raw=True) to put back
        return r

    def set_string(self, code, text, channel=0):
        r = self.raw.zemStringParam(channel, code, text)
        if r < 0:
            raise ZemError(r, self._text(r, "zemStringParam(%d)" % code))
        return r

    def error_text(self, code, channel=0):
        return error_text(code, channel)

    def version(self):
        """(major, minor, patch) from ZEM_STAT_VERSION."""
        v = self.raw.zemStatistics(0, ZEM_STAT_VERSION)
        return (v >> 8, (v >> 4) & 15, v & 15)

    def memory_check(self):
        """zemDebug with channel -2: checks every memory block."""
        return self.raw.zemDebug(ZEM_DEBUG_MEMORY_CHECK, 0, None, 0)

    def smtp(self, server, from_, port=None, user=None, password=None, ehlo=True, reply_to=None,
             channel=None, log_file=None, tls=None, ca_file=None, verify=True, oauth_token=None,
             oauth_mechanism=0):
        """Connects to an SMTP server (EHLO, then AUTH when user is given);
        the channel stays connected until close().

        tls: None (plaintext), "starttls" (required: fails with
        ZEM_TLS_NOT_OFFERED when the server does not offer it) or "implicit";
        the default port is 25, 587 with "starttls", 465 with "implicit".
        ca_file: a CA file or hashed directory instead of the system's trust
        store; verify=False turns the certificate checks off, for testing
        only. oauth_token: log in with XOAUTH2 (or OAUTHBEARER, see
        oauth_mechanism: 0 choose, 1 XOAUTH2, 2 OAUTHBEARER) as user."""
        mode = _tls_mode(tls)
        ch = self._take(channel)
        smtp = SmtpChannel(self, ch)
        if port is None:
            port = {ZEM_TLS_MODE_STARTTLS: 587, ZEM_TLS_MODE_IMPLICIT: 465}.get(mode, 25)
        smtp._secure(mode, ca_file, verify, oauth_token, oauth_mechanism)
        smtp._connect(server, from_, port, user, password, ehlo, reply_to, log_file)
        return smtp

    def pop3(self, server, user, password=None, port=None, apop=False, channel=None, log_file=None, tls=None,
             ca_file=None, verify=True, oauth_token=None, oauth_mechanism=0):
        """Connects to a POP3 server and logs in (USER/PASS, APOP, or
        XOAUTH2/OAUTHBEARER with oauth_token). tls, ca_file and verify as for
        smtp(); "starttls" sends STLS; the default port is 110, 995 with
        "implicit"."""
        mode = _tls_mode(tls)
        ch = self._take(channel)
        pop = Pop3Channel(self, ch)
        if port is None:
            port = 995 if mode == ZEM_TLS_MODE_IMPLICIT else 110
        pop._secure(mode, ca_file, verify, oauth_token, oauth_mechanism)
        pop._connect(server, user, password or "", port, apop, log_file)
        return pop


def _tls_mode(tls):
    modes = {None: ZEM_TLS_MODE_PLAIN, "starttls": ZEM_TLS_MODE_STARTTLS, "implicit": ZEM_TLS_MODE_IMPLICIT,
             ZEM_TLS_MODE_PLAIN: ZEM_TLS_MODE_PLAIN, ZEM_TLS_MODE_STARTTLS: ZEM_TLS_MODE_STARTTLS,
             ZEM_TLS_MODE_IMPLICIT: ZEM_TLS_MODE_IMPLICIT}
    if tls not in modes:
        raise ValueError("tls must be None, 'starttls' or 'implicit'")
    return modes[tls]


class Channel:
    """One connected channel of a Session; close() ends it."""

    def __init__(self, session, number):
        self.session = session
        self.raw = session.raw
        self.number = number

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if self.number in self.session._open:
            if kind is None:
                self.close()
            else:
                self.abort()
        return False

    def __repr__(self):
        return "<%s channel %d>" % (type(self).__name__, self.number)

    @property
    def open(self):
        """True until close() or abort()."""
        return self.session._open.get(self.number) is self

    @property
    def connected(self):
        """True while the channel has its connection. The library drops the
        connection on any failure (a refused TOP or RCPT TO too), so after a
        ZemError the channel is usually no longer connected."""
        return self.statistics(ZEM_STAT_SOCKET) >= 0

    def _live(self):
        # a POP3 call on a channel without a connection would wait for it
        # for ever, so no call goes out on one
        if not self.connected:
            raise ZemError(ZEM_NOT_CONNECTED, error_text(ZEM_NOT_CONNECTED, self.number))

    def _error(self, code):
        return ZemError(code, error_text(code, self.number))

    def _check(self, result):
        if result < 0:
            raise self._error(result)
        return result

    def _refused(self):
        """The server's refusal of a call that returned no error code."""
        text = error_text(ZEM_POP3_ERROR, self.number).rstrip()
        reply = self.last_reply()
        if reply and reply not in text:
            text += " " + reply
        return ZemError(ZEM_POP3_ERROR, text)

    def _start(self, log_file):
        self.session._open[self.number] = self
        if log_file is not None:
            if self.raw.zemStringParam(self.number, ZEM_LOG_FILE, _path_bytes(log_file)) <= 0:
                self.session._open.pop(self.number, None)
                raise ZemError(ZEM_CANNOT_CREATE_FILE, "cannot open the log %s" % os.fspath(log_file))

    def _connected(self, result):
        if result < 0:
            error = self._error(result)
            # a refused or unreachable server: the socket layer's code and text
            error.socket_error = self.statistics(ZEM_STAT_SOCKET_ERROR)
            if error.socket_error < 0:
                error.text = "%s %s (%d)" % (error.text, error_text(error.socket_error, self.number),
                                             error.socket_error)
                error.args = (error.code, error.text)
            # the socket is closed already; the channel goes back to the pool
            self.raw.zemAbort(self.number)
            self.session._open.pop(self.number, None)
            raise error

    def _secure(self, mode, ca_file, verify, oauth_token, oauth_mechanism):
        # always set: a channel keeps its settings from one connection to the next
        n = self.number
        self.raw.zemIntegerParam(n, ZEM_TLS_MODE, mode)
        self.raw.zemIntegerParam(n, ZEM_TLS_VERIFY, 1 if verify else 0)
        self.raw.zemIntegerParam(n, ZEM_OAUTH_MECHANISM, oauth_mechanism)
        self.raw.zemStringParam(n, ZEM_TLS_CA_FILE, _path_bytes(ca_file) if ca_file else b"")
        r = self.raw.zemStringParam(n, ZEM_OAUTH_TOKEN, oauth_token or b"")
        if r < 0:
            raise ZemError(r)

    def tls_info(self):
        """The connection's TLS protocol version and cipher, "" without TLS."""
        return self.debug(ZEM_DEBUG_TLS, 128)

    def set_integer(self, code, value):
        return self.session.set_integer(code, value, self.number)

    def set_string(self, code, text):
        return self.session.set_string(code, text, self.number)

    def statistics(self, code):
        """zemStatistics of this channel."""
        return self.raw.zemStatistics(self.number, code)

    def debug(self, code, size=2048):
        """zemDebug of this channel, as str."""
        buffer = ctypes.create_string_buffer(size)
        self._check(self.raw.zemDebug(self.number, code, buffer, size))
        return _decode(buffer.value)

    def last_reply(self):
        """The server's last reply line, without CR LF."""
        return self.debug(ZEM_DEBUG_LAST_REPLY).rstrip("\r\n")

    def driver(self):
        """zemDriver: one step in non-blocking mode (ZEM_BLOCKING_MODE 0)."""
        return self.raw.zemDriver(self.number)

    def command(self, text):
        """One raw command line; 0 when the server accepted it."""
        self._live()
        return self._check(self.raw.zemCommand(self.number, text))

    def close(self):
        """QUIT and the end of the connection; the channel is free again."""
        try:
            return self._check(self.raw.zemClose(self.number))
        finally:
            self.session._open.pop(self.number, None)

    def abort(self):
        """Drops the connection without QUIT; the channel is free again."""
        self.session._open.pop(self.number, None)
        return self.raw.zemAbort(self.number)


class SmtpChannel(Channel):
    """A connected SMTP channel: send, verify, command, close."""

    _alternate = None

    def _connect(self, server, from_, port, user, password, ehlo, reply_to, log_file):
        self._start(log_file)
        n = self.number
        self.raw.zemIntegerParam(n, ZEM_SMTP_PORT, port)
        self.raw.zemIntegerParam(n, ZEM_USE_EHLO, 1 if ehlo else 0)
        # always set: a channel used for POP3 before keeps its user name
        self.raw.zemStringParam(n, ZEM_USER_NAME, user or b"")
        self.raw.zemStringParam(n, ZEM_AUTH_PASSWORD, password or b"")
        self._connected(self.raw.zemSmtpConnect(n, server, from_, reply_to))

    def send(self, to, subject, body, cc=None, bcc=None, attachments=(), alternate=None, format=0):
        """Sends one message. to, cc and bcc: "Name <user@host>" or a list of
        them; body: the text, or '@' and a message file's path; attachments:
        paths or (path, shown name) pairs; alternate: the plain-text
        alternative of an HTML body (format 2); format: ZEM_MESSAGE_FORMAT
        (0 plain, 1 MIME quoted-printable, 2 HTML, 4 ISO-8859-1, 9 custom).

        The library keeps an alternate text until the connection closes and
        takes no second one, so a different one on the same connection is a
        ValueError."""
        self._live()
        n = self.number
        self.raw.zemIntegerParam(n, ZEM_MESSAGE_FORMAT, format)
        if format == 0:
            self._alternate = None   # a plain message drops it in the library too
        if alternate is not None:
            alternate = _text_bytes(alternate)
            if self._alternate is None:
                if self.raw.zemStringParam(n, ZEM_ALTERNATE_TEXT, alternate) > 0:
                    self._alternate = alternate
            elif alternate != self._alternate:
                raise ValueError("the library keeps the first alternate text until close()")
        return self._check(self.raw.zemSendEmail(
            n, _join(to, "recipient"), _join(cc, "recipient"), _join(bcc, "recipient"),
            subject, body, _attachment_list(attachments)))

    def verify(self, users):
        """VRFY for each entry; True when the server answered 250 to the last one."""
        self._live()
        return self._check(self.raw.zemVerifyUser(self.number, _join(users, "user"))) == 1

    def close(self):
        self._alternate = None
        return super().close()


class Pop3Channel(Channel):
    """A logged-in POP3 channel: count, size, uid, top, fetch, delete, close.
    Messages are numbered from 1."""

    def _connect(self, server, user, password, port, apop, log_file):
        self._start(log_file)
        n = self.number
        self.raw.zemIntegerParam(n, ZEM_POP3_PORT, port)
        self.raw.zemIntegerParam(n, ZEM_USE_APOP, 1 if apop else 0)
        self._connected(self.raw.zemPop3Connect(n, server, user, password))

    def _answered(self):
        # STAT, LIST and DELE return no error code when refused; statistic 3
        # tells '+OK' (100) from '-ERR'
        if self.statistics(ZEM_STAT_REPLY_CODE) != 100:
            raise self._refused()

    def count(self):
        """STAT: the number of messages."""
        self._live()
        r = self._check(self.raw.zemGetEmailCount(self.number))
        self._answered()
        return r

    def size(self, number):
        """LIST n: the size of message n in bytes."""
        self._live()
        r = self._check(self.raw.zemGetEmailSize(self.number, number))
        self._answered()
        return r

    def _uidl(self, number):
        self._live()
        size = 65536
        while True:
            buffer = ctypes.create_string_buffer(size)
            n = self._check(self.raw.zemGetEmailUID(self.number, number, buffer, size))
            if n < size - 1:
                break
            size *= 4   # a listing that filled the buffer may go on
        lines = _decode(buffer.raw[:n]).split("\r\n")
        if not lines[0].startswith("+"):
            text = error_text(ZEM_POP3_ERROR, self.number)
            raise ZemError(ZEM_POP3_ERROR, text if lines[0] in text else text + " " + lines[0])
        return lines

    def uid(self, number=None):
        """UIDL: the unique id of message number, or {number: id} for all."""
        if number is not None:
            if number < 1:
                raise ZemError(ZEM_NO_SUCH_MESSAGE, error_text(ZEM_NO_SUCH_MESSAGE, self.number))
            # "+OK n id"
            return self._uidl(number)[0].split()[2]
        ids = {}
        for line in self._uidl(-1)[1:]:
            fields = line.split()
            if len(fields) >= 2:
                ids[int(fields[0])] = fields[1]
        return ids

    def top(self, number, lines=0, size=65536):
        """TOP n lines: the header block and the first lines of the body, as
        bytes with CR LF line ends (the server's status line left out)."""
        self._live()
        while True:
            buffer = ctypes.create_string_buffer(size)
            n = self._check(self.raw.zemGetEmailLines(self.number, number, lines, buffer, size))
            if n < size:
                break
            size *= 4
        data = buffer.raw[:n]
        end = data.find(b"\n")
        return data[end + 1:] if end >= 0 else b""

    def fetch(self, number, filename, mail_dir, attach_dir=None, raw=False, silence=1.0):
        """RETR n into mail_dir/filename; returns the names of the attachments
        saved in attach_dir (mail_dir when None).

        raw=True saves the bytes as they arrive, the server's status line and
        end line included. The library ends a raw retrieval only when the
        server has been silent for the POP3 reply wait, so that wait is set
        to silence seconds for the call (it must stay below the reply
        time-out, or the silence itself counts as a time-out)."""
        self._live()
        n = self.number
        self.raw.zemIntegerParam(n, ZEM_RETRIEVAL_MODE, 1 if raw else 0)
        attach_dir = mail_dir if attach_dir is None else attach_dir
        if raw:
            self.raw.zemIntegerParam(n, ZEM_POP3_REPLY_WAIT, int(silence * 1000))
        try:
            self._check(self.raw.zemGetEmailFile(n, number, _path_bytes(filename), _path_bytes(mail_dir),
                                                 _path_bytes(attach_dir)))
        finally:
            if raw:
                self.raw.zemIntegerParam(n, ZEM_POP3_REPLY_WAIT, self.session._pop3_wait)
        return self.saved_files()

    def saved_files(self):
        """The names of the attachments the last fetch saved."""
        names = self.debug(ZEM_DEBUG_SAVED_FILES, 1100)
        return [name for name in names.split(",") if name]

    def delete(self, number):
        """DELE n; the message goes when the channel closes."""
        self._live()
        self._check(self.raw.zemDeleteEmail(self.number, number))
        self._answered()
