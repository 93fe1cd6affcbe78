#!/usr/bin/env bash
# The Windows program stdcall_client (under Wine) against the real Postfix
# and Dovecot on the Linux side: a message with a binary attachment sent
# through the import library's functions, put into the POP3 mailbox, and
# fetched through LoadLibraryA/GetProcAddress into a Windows path; the
# attachment must come back byte for byte.
#   real_servers.sh WINE STDCALL_CLIENT_EXE MAIL_SERVERS_SH
set -euo pipefail
wine=$1
client=$2
servers_script=$3
if [ -z "${ZEM_SERVERS_ENV:-}" ]; then
    echo "no mail servers: skipped"
    exit 77
fi
# shellcheck disable=SC1090
. "$ZEM_SERVERS_ENV"
servers=$(dirname "$ZEM_SERVERS_ENV")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
windows() { echo "Z:${1//\//\\}"; }

head -c 30000 /dev/urandom >"$work/data.bin"
subject="wine test $$ $RANDOM"
"$wine" "$client" send "$ZEM_SMTP_AUTH_PORT" "$ZEM_MAIL_USER" "$ZEM_MAIL_PASSWORD" "$subject" \
    "$(windows "$work/data.bin")" </dev/null >"$work/send.out" 2>&1 || { cat "$work/send.out"; exit 1; }
cat "$work/send.out"

stored=""
for _ in $(seq 100); do
    stored=$(grep -l -F "Subject: $subject" "$ZEM_SMTP_MAILDIR"/new/* 2>/dev/null | head -1 || true)
    [ -n "$stored" ] && break
    sleep 0.1
done
[ -n "$stored" ] || { echo "the message was not delivered"; exit 1; }
echo "stored by Postfix: $(basename "$stored")"

bash "$servers_script" clear "$servers" -u "$ZEM_MAIL_USER2"
bash "$servers_script" fill "$servers" -u "$ZEM_MAIL_USER2" "$stored"
mkdir "$work/in"
"$wine" "$client" fetch "$ZEM_POP3_PORT" "$ZEM_MAIL_USER2" "$ZEM_MAIL_PASSWORD2" "$(windows "$work/in")" \
    </dev/null >"$work/fetch.out" 2>&1 || { cat "$work/fetch.out"; exit 1; }
cat "$work/fetch.out"
grep -q -F "Subject: $subject" "$work/in/msg.eml"
grep -q -F "Hello from a 32-bit Windows program." "$work/in/msg.eml"
grep -q '^attachments: 1' "$work/fetch.out"
cmp "$work/data.bin" "$work/in/data.bin"
bash "$servers_script" clear "$servers" -u "$ZEM_MAIL_USER2"
echo "sent through Postfix and fetched from Dovecot: the attachment came back byte for byte"
