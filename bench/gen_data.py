#!/usr/bin/env python3
"""Writes the benchmark's data into a directory:

  body.txt        a 2 KB text body (lines of 60 characters, CR LF)
  attach.bin      20 MiB of random bytes, the attachment of one message
  pop3/NN.eml     50 messages of about 1 MB (LF line ends, as the POP3
                  mailbox stores them), each a short text part and a
                  base64 attachment att-NN.bin of 750,000 random bytes
  manifest.json   the SHA-256 of every attachment and the body

Random bytes come from a fixed seed, so every run moves the same data."""
import base64
import hashlib
import json
import os
import random
import sys

BODY_BYTES = 2048
ATTACH_BYTES = 20 * 1024 * 1024
POP3_MESSAGES = 50
POP3_ATTACH_BYTES = 750_000


def body_text(rng):
    words = ["mail", "message", "line", "body", "bench", "text", "zero", "copy", "wire", "socket"]
    lines, size = [], 0
    while True:
        line = ""
        while len(line) < 60:
            line += rng.choice(words) + " "
        line = line[:60].rstrip()
        if size + len(line) + 2 > BODY_BYTES:
            break
        lines.append(line)
        size += len(line) + 2
    return "".join(line + "\r\n" for line in lines)


def pop3_message(number, payload):
    encoded = base64.encodebytes(payload).decode("ascii")  # 76 characters a line, LF
    return (
        "From: Bench Sender <sender@bench.example>\n"
        "To: Bench Rcpt <rcpt@bench.example>\n"
        f"Subject: bench retrieval {number}\n"
        "Date: Sat, 12 Dec 2026 10:00:00 +0000\n"
        f"Message-ID: <bench-{number}@bench.example>\n"
        "MIME-Version: 1.0\n"
        'Content-Type: multipart/mixed; boundary="=====bench-boundary====="\n'
        "\n"
        "--=====bench-boundary=====\n"
        "Content-Type: text/plain; charset=us-ascii\n"
        "Content-Transfer-Encoding: 7bit\n"
        "\n"
        f"Message {number} of the retrieval benchmark; the file is attached.\n"
        "\n"
        "--=====bench-boundary=====\n"
        f'Content-Type: application/octet-stream; name="att-{number:02d}.bin"\n'
        "Content-Transfer-Encoding: base64\n"
        f'Content-Disposition: attachment; filename="att-{number:02d}.bin"\n'
        "\n" + encoded + "\n"
        "--=====bench-boundary=====--\n"
    )


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "pop3"), exist_ok=True)
    rng = random.Random(13)
    manifest = {"pop3": {}}

    body = body_text(rng)
    with open(os.path.join(out, "body.txt"), "w", newline="") as f:
        f.write(body)
    manifest["body_bytes"] = len(body)

    attach = rng.randbytes(ATTACH_BYTES)
    with open(os.path.join(out, "attach.bin"), "wb") as f:
        f.write(attach)
    manifest["attach_sha256"] = hashlib.sha256(attach).hexdigest()
    manifest["attach_bytes"] = len(attach)

    total = 0
    for n in range(1, POP3_MESSAGES + 1):
        payload = rng.randbytes(POP3_ATTACH_BYTES)
        text = pop3_message(n, payload)
        with open(os.path.join(out, "pop3", f"{n:02d}.eml"), "w", newline="") as f:
            f.write(text)
        total += len(text) + text.count("\n")  # as the server sends it, CR LF
        manifest["pop3"][f"att-{n:02d}.bin"] = hashlib.sha256(payload).hexdigest()
    manifest["pop3_wire_bytes"] = total

    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
