#!/usr/bin/env python3
"""Judges a composed message as stored by a server, three ways, against what
was sent. Usage: check_message.py MESSAGE EXPECTED

EXPECTED holds one item a line, the texts as hex of their bytes in CHARSET
("-" for an empty text):
  header NAME CHARSET HEX            the header, decoded, is this text
  address NAME CHARSET HEX HEX       the next address of the header: display
                                     name and address
  text TYPE CHARSET HEX              the next leaf part is of TYPE, holds these
                                     bytes, and declares CHARSET when they are
                                     not ASCII
  file TYPE CHARSET HEX PATH         the next leaf part is of TYPE, is named so
                                     and holds PATH's bytes

1. Python's email package with policy.default finds no defects anywhere and
   the decoded headers and parts equal the expected ones;
2. reformime -i shows the same tree (sections and content types);
3. no line of the message is longer than 998 octets.
Prints "OK", or one problem a line."""
import email
import email.policy
import subprocess
import sys


def python_tree(msg):
    out = []

    def walk(part, section):
        out.append((section, part.get_content_type()))
        if part.is_multipart():
            for i, sub in enumerate(part.get_payload(), 1):
                walk(sub, section + "." + str(i))

    walk(msg, "1")
    return out


def reformime_tree(path):
    with open(path, "rb") as f:
        text = subprocess.run(["reformime", "-i"], stdin=f, capture_output=True, check=True).stdout
    out = []
    section = None
    for line in text.decode("latin-1").splitlines():
        if line.startswith("section: "):
            section = line[9:].strip()
        elif line.startswith("content-type: ") and section is not None:
            out.append((section, line[14:].strip().lower()))
            section = None
    return out


def main():
    path, expected_path = sys.argv[1], sys.argv[2]
    problems = []
    with open(path, "rb") as f:
        raw = f.read()
    if b"\r" not in raw:
        # a copy a server stored with LF line ends
        raw = raw.replace(b"\n", b"\r\n")
    for number, line in enumerate(raw.split(b"\r\n"), 1):
        if len(line) > 998:
            problems.append("line %d has %d octets" % (number, len(line)))
    if b"\r" in raw.replace(b"\r\n", b"") or b"\n" in raw.replace(b"\r\n", b""):
        problems.append("a bare CR or LF")

    msg = email.message_from_bytes(raw, policy=email.policy.default)
    for part in msg.walk():
        for defect in part.defects:
            problems.append("defect in %s: %s" % (part.get_content_type(), type(defect).__name__))
        for name, value in part.items():
            for defect in getattr(value, "defects", ()):
                problems.append("defect in header %s: %s" % (name, type(defect).__name__))

    leaves = [p for p in msg.walk() if not p.is_multipart()]
    addresses = {}
    leaf = 0
    with open(expected_path, encoding="ascii") as f:
        items = [line.split() for line in f if line.strip()]
    def text_of(charset, hexed):
        return "" if hexed == "-" else bytes.fromhex(hexed).decode(charset)

    for item in items:
        kind = item[0]
        if kind == "header":
            want = text_of(item[2], item[3])
            got = str(msg[item[1]]) if msg[item[1]] is not None else None
            if got != want:
                problems.append("header %s: %r, not %r" % (item[1], got, want))
        elif kind == "address":
            name = item[1]
            if name not in addresses:
                header = msg[name]
                addresses[name] = list(header.addresses) if header is not None else []
            want_name = text_of(item[2], item[3])
            want_address = text_of("ascii", item[4])
            if not addresses[name]:
                problems.append("%s: no address left for %r <%s>" % (name, want_name, want_address))
                continue
            got = addresses[name].pop(0)
            if got.display_name != want_name or got.addr_spec != want_address:
                problems.append("%s: %r <%s>, not %r <%s>" % (name, got.display_name, got.addr_spec, want_name,
                                                              want_address))
        elif kind in ("text", "file"):
            if leaf >= len(leaves):
                problems.append("part %d is missing" % (leaf + 1))
                continue
            part = leaves[leaf]
            leaf += 1
            if part.get_content_type() != item[1]:
                problems.append("part %d: %s, not %s" % (leaf, part.get_content_type(), item[1]))
            got = part.get_payload(decode=True) or b""
            if kind == "text":
                want = b"" if item[3] == "-" else bytes.fromhex(item[3])
                got = got.replace(b"\r\n", b"\n")
                want = want.replace(b"\r\n", b"\n").replace(b"\r", b"")
                if got != want:
                    problems.append("part %d text: %r, not %r" % (leaf, got[:300], want[:300]))
                if any(b >= 128 for b in want) and (part.get_content_charset() or "").lower() != item[2].lower():
                    problems.append("part %d charset: %r, not %s" % (leaf, part.get_content_charset(), item[2]))
            else:
                want_name = text_of(item[2], item[3])
                if part.get_filename() != want_name:
                    problems.append("part %d name: %r, not %r" % (leaf, part.get_filename(), want_name))
                with open(item[4], "rb") as g:
                    want = g.read()
                if got != want:
                    problems.append("part %d: %d bytes differ from the %d of the file" % (leaf, len(got), len(want)))
    if leaf != len(leaves):
        problems.append("%d parts, %d expected" % (len(leaves), leaf))
    for name, rest in addresses.items():
        if rest:
            problems.append("%s: more addresses than expected: %r" % (name, [str(a) for a in rest]))

    ours = python_tree(msg)
    theirs = reformime_tree(path)
    if ours != theirs:
        problems.append("trees differ: email %r, reformime %r" % (ours, theirs))

    print("\n".join(problems) if problems else "OK")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
