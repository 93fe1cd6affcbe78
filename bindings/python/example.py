#!/usr/bin/env python3
"""Sends a message with an attachment, then lists the POP3 mailbox and
fetches its newest message.

    python3 example.py --server 127.0.0.1 --smtp-port 2525 --pop3-port 11110 \\
        --user testuser --password testpass --to "Test <testuser@example.org>" \\
        --attach report.pdf --out fetched

The library is found as zem32.py describes (ZEM32_LIBRARY, next to the
module, or the loader's path).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zem32  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", default="127.0.0.1")
    p.add_argument("--smtp-port", type=int, default=25)
    p.add_argument("--pop3-port", type=int, default=110)
    p.add_argument("--user", required=True, help="for SMTP AUTH and the POP3 login")
    p.add_argument("--password", required=True)
    p.add_argument("--from", dest="from_", default=None, help='"Name <user@host>" (default: the user)')
    p.add_argument("--to", required=True, help='"Name <user@host>"')
    p.add_argument("--attach", action="append", default=[], help="a file to attach (repeatable)")
    p.add_argument("--out", default=".", help="where the fetched message and its attachments go")
    p.add_argument("--timeout", type=float, default=20, help="seconds")
    args = p.parse_args()
    sender = args.from_ or "%s <%s@localhost>" % (args.user, args.user)

    try:
        with zem32.Session(channels=1, timeout=args.timeout) as lib:
            major, minor, patch = lib.version()
            print("zem32 %d.%d.%d from %s" % (major, minor, patch, zem32.library_path()))

            with lib.smtp(args.server, sender, port=args.smtp_port, user=args.user,
                          password=args.password) as smtp:
                smtp.send(args.to, "Greetings from Python",
                          "Hello,\r\n\r\nthis message was sent through the Python binding.\r\n",
                          attachments=args.attach)
                print("sent: %s (%d attachment bytes)"
                      % (smtp.last_reply(), smtp.statistics(zem32.ZEM_STAT_ATTACH_READ)))

            with lib.pop3(args.server, args.user, args.password, port=args.pop3_port) as pop:
                count = pop.count()
                print("%d message(s)" % count)
                ids = pop.uid()
                for n in range(1, count + 1):
                    print("  %3d %8d bytes  %s" % (n, pop.size(n), ids.get(n, "?")))
                if count:
                    os.makedirs(args.out, exist_ok=True)
                    name = "message-%d.eml" % count
                    saved = pop.fetch(count, name, args.out)
                    print("fetched: %s" % os.path.join(args.out, name))
                    for a in saved:
                        print("attachment: %s" % os.path.join(args.out, a))
    except zem32.ZemError as e:
        print("failed: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
