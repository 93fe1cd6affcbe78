#!/usr/bin/env python3
"""The Python peer of every workload, with the standard library only.

  peers.py smtp-many HOST PORT COUNT BODYFILE    smtplib, one connection
  peers.py smtp-attach HOST PORT FILE            smtplib + email, one attachment
  peers.py pop3-fetch HOST PORT USER PASSWORD DIR
      poplib + email: every message saved raw into DIR/NN.eml and its
      attachments decoded into DIR
  peers.py codec MEGABYTES REPEATS
      base64.encodebytes / decodebytes (MIME lines) and binascii.a2b_qp in
      memory; the median of REPEATS in MB/s of the unencoded size"""
import base64
import binascii
import email
import email.policy
import os
import poplib
import smtplib
import statistics
import sys
import time
from email.message import EmailMessage

FROM = "Bench Sender <sender@bench.example>"
TO = "Bench Rcpt <rcpt@bench.example>"


def smtp_many(host, port, count, body_file):
    with open(body_file, newline="") as f:
        body = f.read().replace("\r\n", "\n")
    s = smtplib.SMTP(host, int(port))
    for i in range(int(count)):
        msg = EmailMessage()
        msg["From"] = FROM
        msg["To"] = TO
        msg["Subject"] = f"bench message {i + 1}"
        msg.set_content(body, cte="7bit")
        s.send_message(msg)
    s.quit()


def smtp_attach(host, port, path):
    with open(path, "rb") as f:
        data = f.read()
    msg = EmailMessage()
    msg["From"] = FROM
    msg["To"] = TO
    msg["Subject"] = "bench attachment"
    msg.set_content("The file is attached.\n")
    msg.add_attachment(data, maintype="application", subtype="octet-stream",
                       filename=os.path.basename(path))
    s = smtplib.SMTP(host, int(port))
    s.send_message(msg)
    s.quit()


def pop3_fetch(host, port, user, password, out):
    p = poplib.POP3(host, int(port))
    p.user(user)
    p.pass_(password)
    count, _ = p.stat()
    for n in range(1, count + 1):
        _, lines, _ = p.retr(n)
        raw = b"\r\n".join(lines) + b"\r\n"
        with open(os.path.join(out, f"{n:02d}.eml"), "wb") as f:
            f.write(raw)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        for part in msg.iter_attachments():
            name = os.path.basename(part.get_filename() or f"part-{n:02d}.bin")
            with open(os.path.join(out, name), "wb") as f:
                f.write(part.get_payload(decode=True))
    p.quit()


def codec(megabytes, repeats):
    data = os.urandom(int(megabytes) * 1_000_000)
    enc, dec, qps = [], [], []
    for _ in range(int(repeats)):
        t0 = time.perf_counter()
        encoded = base64.encodebytes(data)
        t1 = time.perf_counter()
        decoded = base64.decodebytes(encoded)
        t2 = time.perf_counter()
        enc.append(t1 - t0)
        dec.append(t2 - t1)
    assert decoded == data
    quoted = binascii.b2a_qp(data[: len(data) // 4])
    for _ in range(int(repeats)):
        t0 = time.perf_counter()
        binascii.a2b_qp(quoted)
        qps.append(time.perf_counter() - t0)
    enc, dec, qp = statistics.median(enc), statistics.median(dec), statistics.median(qps)
    print(f"base64_encode_MBps {len(data) / enc / 1e6:.1f}")
    print(f"base64_decode_MBps {len(data) / dec / 1e6:.1f}")
    print(f"qp_decode_MBps {len(quoted) / qp / 1e6:.1f}")


def main():
    modes = {"smtp-many": smtp_many, "smtp-attach": smtp_attach, "pop3-fetch": pop3_fetch, "codec": codec}
    modes[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    main()
