#!/usr/bin/env python3
"""Parses a message file with Python's standard email package and prints its
MIME tree, one part a line, indented by depth:
  <content-type> [filename=<name>] [cid=<id>] [disposition=<d>] bytes=<n> md5=<hex>
Leaf parts show their decoded payload's size and MD5 (text with LF line ends); with --text the decoded
text of text/* leaves follows its line, indented."""
import email
import email.policy
import hashlib
import sys


def walk(part, depth, show_text, out):
    ctype = part.get_content_type()
    line = "  " * depth + ctype
    fn = part.get_filename()
    if fn:
        line += " filename=" + fn
    cid = part.get("Content-ID")
    if cid:
        line += " cid=" + cid
    disp = part.get_content_disposition()
    if disp:
        line += " disposition=" + disp
    if part.is_multipart():
        out.append(line)
        for sub in part.get_payload():
            walk(sub, depth + 1, show_text, out)
        return
    payload = part.get_payload(decode=True) or b""
    if part.get_content_maintype() == "text":
        # text parts are compared with LF line ends, however they were stored
        payload = payload.replace(b"\r\n", b"\n")
    line += " bytes=%d md5=%s" % (len(payload), hashlib.md5(payload).hexdigest())
    out.append(line)
    if show_text and part.get_content_maintype() == "text":
        for text_line in payload.decode("latin-1").split("\n"):
            out.append("  " * depth + "| " + text_line.rstrip("\r"))


def main():
    args = sys.argv[1:]
    show_text = "--text" in args
    path = [a for a in args if a != "--text"][0]
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.compat32)
    if msg.defects:
        print("defects: " + ", ".join(type(d).__name__ for d in msg.defects))
    out = []
    walk(msg, 0, show_text, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
