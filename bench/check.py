#!/usr/bin/env python3
"""Checks that a benchmark run moved the data it should have; exits 1 with
a reason when not.

  check.py smtp-many DUMPDIR COUNT BODYFILE
      smtp-sink stored COUNT messages and each carries the body text
  check.py smtp-attach DUMPDIR DATADIR
      smtp-sink stored one message whose attachment decodes to attach.bin
  check.py pop3-decoded DIR DATADIR
      every attachment of the mailbox was saved into DIR, byte for byte
  check.py pop3-raw DIR DATADIR
      the raw messages in DIR add up to what the server sent, and their
      attachments decode to the originals"""
import email
import email.policy
import hashlib
import json
import os
import sys


def fail(text):
    print(f"check: {text}", file=sys.stderr)
    sys.exit(1)


def dumps(directory):
    if not os.path.isdir(directory):
        return []
    return sorted(os.path.join(directory, n) for n in os.listdir(directory))


def smtp_many(directory, count, body_file):
    files = dumps(directory)
    if len(files) != int(count):
        fail(f"{directory}: {len(files)} messages stored, {count} sent")
    with open(body_file, "rb") as f:
        body = f.read().replace(b"\r\n", b"\n")
    for path in files:
        with open(path, "rb") as f:
            if body not in f.read():
                fail(f"{path}: the body is not there as sent")


def attachments(msg):
    for part in msg.walk():
        if part.get_content_disposition() == "attachment" or (
            part.get_content_maintype() == "application"
        ):
            yield part


def smtp_attach(directory, data):
    manifest = json.load(open(os.path.join(data, "manifest.json")))
    files = dumps(directory)
    if len(files) != 1:
        fail(f"{directory}: {len(files)} messages stored, 1 sent")
    with open(files[0], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    for part in attachments(msg):
        payload = part.get_payload(decode=True) or b""
        if hashlib.sha256(payload).hexdigest() == manifest["attach_sha256"]:
            return
    fail(f"{files[0]}: no attachment decodes to attach.bin")


def pop3_decoded(directory, data):
    manifest = json.load(open(os.path.join(data, "manifest.json")))
    for name, digest in manifest["pop3"].items():
        path = os.path.join(directory, name)
        if not os.path.isfile(path):
            fail(f"{path}: not saved")
        with open(path, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != digest:
                fail(f"{path}: differs from what was attached")


def pop3_raw(directory, data):
    manifest = json.load(open(os.path.join(data, "manifest.json")))
    files = [p for p in dumps(directory) if p.endswith(".eml")]
    total = sum(os.path.getsize(p) for p in files)
    if total != manifest["pop3_wire_bytes"]:
        fail(f"{directory}: {total} bytes retrieved, the mailbox holds {manifest['pop3_wire_bytes']}")
    found = {}
    for path in files:
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        for part in attachments(msg):
            found[part.get_filename()] = hashlib.sha256(part.get_payload(decode=True)).hexdigest()
    if found != manifest["pop3"]:
        fail(f"{directory}: the attachments in the raw messages differ from the originals")


def main():
    modes = {"smtp-many": smtp_many, "smtp-attach": smtp_attach, "pop3-decoded": pop3_decoded,
             "pop3-raw": pop3_raw}
    modes[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    main()
