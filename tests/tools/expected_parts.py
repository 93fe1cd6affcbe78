#!/usr/bin/env python3
"""What a retrieval must make of a message, as Python's standard email package
reads it. For each message file given (the bytes the mailbox holds) it prints:

  M <path>                       the start of a message's section
  H <hex> [<charset>,...]        a header line of the saved message file, as
                                 "Name: value" (folded lines joined; the encoded
                                 words of Subject and From decoded to UTF-8, with
                                 the character sets they used); the structure
                                 lines after MIME-Version are left out
  A <hex name> <hex bytes>       an attachment file and its bytes
  E <hex name> <summary>         a message/rfc822 part, saved whole: the summary
                                 of the message it holds (see --summary)
  N <hex name>                   another message/* part: its name only

The names are those the library must choose: the part's file name (encoded
words decoded, path cut off, unsafe names replaced by "noname"), "noname" for a
part without one, ".eml" added for a message, "-2", "-3" ... before the
extension for a name already used in the message.

With --summary, it prints for each file the MD5 of its header fields and the
decoded leaves of its MIME tree (text with LF line ends) instead.
"""
import email
import email.header
import email.message
import email.policy
import hashlib
import re
import sys

STRUCTURE = ("content-type", "content-transfer-encoding", "content-disposition")


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.compat32)


def decode_words(text):
    """Encoded words decoded, and the character sets they used."""
    try:
        parts = email.header.decode_header(text)
        charsets = sorted({c for _, c in parts if c})
        if not charsets:
            return text, []
        return str(email.header.make_header(parts)), charsets
    except Exception:
        return text, []


def to_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def clean(name):
    for sep in (b"\\", b"/", b":"):
        name = name.rsplit(sep, 1)[-1]
    if name in (b"", b".", b"..") or any(c < 32 or c == 127 for c in name):
        return b"noname"
    return name


def shorten(name, limit=128):
    if len(name) <= limit:
        return name
    dot = name.rfind(b".")
    ext = name[dot:] if dot > 0 else b""
    name = name[: limit - len(ext)] + ext if 0 < len(ext) < limit else name[:limit]
    return b"noname" if name in (b".", b"..") else name


def distinct(name, used):
    candidate = name
    number = 2
    while candidate in used:
        dot = name.rfind(b".")
        base, ext = (name[:dot], name[dot:]) if dot > 0 else (name, b"")
        suffix = b"-%d" % number
        candidate = shorten(base, max(1, 128 - len(ext) - len(suffix))) + suffix + ext
        number += 1
    used.add(candidate)
    return candidate


def file_name(part):
    try:
        raw = part.get_filename()
    except Exception:
        raw = None
    if not raw:
        return b""
    text, _ = decode_words(raw)
    return to_bytes(text.strip())


def summary(msg):
    h = hashlib.md5()

    def walk(part):
        for name, value in part.raw_items():
            h.update(b"%s:%s\n" % (to_bytes(name.lower()), to_bytes(re.sub(r"\r?\n", "", str(value)).strip())))
        ctype = part.get_content_type()
        h.update(b"type " + ctype.encode() + b"\n")
        if part.is_multipart():
            for sub in part.get_payload():
                walk(sub)
            return
        payload = part.get_payload(decode=True) or b""
        if part.get_content_maintype() == "text":
            payload = payload.replace(b"\r\n", b"\n")
        h.update(payload)

    walk(msg)
    return h.hexdigest()


def headers(msg, out):
    mime_version = False
    for name, value in msg.raw_items():
        lname = name.lower()
        if lname in STRUCTURE and mime_version:
            continue
        value = re.sub(r"\r?\n", "", str(value))
        charsets = []
        if lname in ("subject", "from"):
            value, charsets = decode_words(value)
        line = to_bytes(name) + b": " + to_bytes(value)
        out.append("H " + line.hex() + ((" " + ",".join(charsets)) if charsets else ""))
        if lname == "mime-version":
            mime_version = True


def parts(part, used, out, depth=0):
    ctype = part.get_content_type()
    if part.is_multipart() and part.get_content_maintype() == "multipart" and depth < 32:
        for sub in part.get_payload():
            parts(sub, used, out, depth + 1)
        return
    name = clean(file_name(part) or b"noname")
    if ctype == "message/rfc822":
        if not name.lower().endswith(b".eml"):
            name = shorten(name, 124) + b".eml"
        name = distinct(shorten(name), used)
        payload = part.get_payload()
        cte = str(part.get("content-transfer-encoding", "")).strip().lower()
        if isinstance(payload, list) and payload and cte in ("base64", "quoted-printable"):
            # Python parses the encoded text as the message; decoded, it is the message
            carrier = email.message.Message()
            carrier["Content-Transfer-Encoding"] = cte
            carrier.set_payload(payload[0].as_bytes(policy=email.policy.compat32).decode("ascii", "replace"))
            inner = parse(carrier.get_payload(decode=True) or b"")
        elif isinstance(payload, list) and payload:
            inner = payload[0]
        else:
            inner = parse(part.get_payload(decode=True) or b"")
        out.append("E %s %s" % (name.hex(), summary(inner)))
        return
    if part.get_content_maintype() == "message" or part.is_multipart():
        out.append("N " + distinct(shorten(name), used).hex())
        return
    if file_name(part) or part.get_content_maintype() != "text":
        payload = part.get_payload(decode=True) or b""
        out.append("A %s %s" % (distinct(shorten(name), used).hex(), payload.hex()))


def main():
    args = sys.argv[1:]
    if args and args[0] == "--summary":
        for path in args[1:]:
            with open(path, "rb") as f:
                print(summary(parse(f.read())))
        return
    out = []
    for path in args:
        with open(path, "rb") as f:
            msg = parse(f.read())
        out.append("M " + path)
        headers(msg, out)
        parts(msg, set(), out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
