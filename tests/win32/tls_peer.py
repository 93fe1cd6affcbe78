#!/usr/bin/env python3
"""A TLS peer for one connection on 127.0.0.1, for the Windows TLS tests:
the cases a real server does not show on demand. Prints its port on the
first line, serves one connection and exits (within 20 seconds in any case).

    tls_peer.py MODE CERT_DIR

Modes:
  wildcard   implicit TLS with wildcard.pem (*.zem.test) and a few lines of
             SMTP: 220, EHLO -> 250, QUIT -> 221
  chopped    the same with valid.pem, but every byte the TLS layer produces
             goes out in pieces of 1 to 7 bytes, and the EHLO reply is 20
             records put together before the cutting: records arrive in parts
             and several at once
  tls11      implicit TLS that speaks nothing newer than TLS 1.1
  close      closes the connection at once
  silent     says nothing until the client leaves
  plaintext  SMTP that accepts STARTTLS and then goes on in clear
"""
import os
import socket
import ssl
import sys
import time
import warnings


def serve(mode, certs, conn):
    conn.settimeout(10)
    if mode == "close":
        return
    if mode == "silent":
        while conn.recv(4096):
            pass
        return
    if mode == "plaintext":
        f = conn.makefile("rb")
        conn.sendall(b"220 hi\r\n")
        for line in f:
            if line.upper().startswith(b"EHLO"):
                conn.sendall(b"250-hello\r\n250 STARTTLS\r\n")
            elif line.upper().startswith(b"STARTTLS"):
                conn.sendall(b"220 go ahead\r\n")
                time.sleep(0.05)
                conn.sendall(b"250 but still in clear\r\n")
            else:
                return
        return

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    name = "wildcard" if mode == "wildcard" else "valid"
    context.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))
    if mode == "tls11":
        warnings.simplefilter("ignore", DeprecationWarning)
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)

    def flush():
        data = outgoing.read()
        if mode != "chopped":
            conn.sendall(data)
            return
        at, size = 0, 1
        while at < len(data):
            conn.sendall(data[at:at + size])
            at += size
            size = size % 7 + 1
            time.sleep(0.001)

    def receive():
        data = conn.recv(65536)
        if not data:
            raise EOFError
        incoming.write(data)

    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            flush()
            receive()
    flush()

    def read_line():
        line = b""
        while not line.endswith(b"\n"):
            try:
                line += tls.read(1)
            except ssl.SSLWantReadError:
                flush()
                receive()
        return line

    tls.write(b"220 zem.test ESMTP\r\n")
    flush()
    while True:
        line = read_line().upper()
        if line.startswith(b"EHLO"):
            if mode == "chopped":
                for i in range(19):
                    tls.write(b"250-X%02d\r\n" % i)
                tls.write(b"250 last\r\n")
            else:
                tls.write(b"250 hello\r\n")
        elif line.startswith(b"QUIT"):
            tls.write(b"221 bye\r\n")
            flush()
            return
        else:
            tls.write(b"500 what\r\n")
        flush()


def main():
    mode, certs = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    try:
        serve(mode, certs, conn)
    except (EOFError, OSError, ssl.SSLError) as e:
        print("peer: %s" % e, file=sys.stderr)
    finally:
        conn.close()
        listener.close()


if __name__ == "__main__":
    main()
