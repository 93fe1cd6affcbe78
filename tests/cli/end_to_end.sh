#!/usr/bin/env bash
# The zem tool against the real servers: send a message with an attachment,
# then list, fetch (with the attachment decoded) and delete it over POP3.
set -euo pipefail
zem=$1
servers_script=$2
if [ -z "${ZEM_SERVERS_ENV:-}" ]; then
    echo "no mail servers: skipped"
    exit 77
fi
# shellcheck disable=SC1090
. "$ZEM_SERVERS_ENV"
servers=$(dirname "$ZEM_SERVERS_ENV")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# a binary attachment and a unique subject to find the stored message by
head -c 70000 /dev/urandom >"$work/data.bin"
subject="cli test $$ $RANDOM"
"$zem" send --server "127.0.0.1:$ZEM_SMTP_AUTH_PORT" --user "$ZEM_MAIL_USER" --password "$ZEM_MAIL_PASSWORD" \
    --from "Tool <tool@example.com>" --to "someone@example.org" --subject "$subject" \
    --text "Hello from the command line." --attach "$work/data.bin" --timeout 10 | tee "$work/send.out"
grep -q '^sent: 250' "$work/send.out"

stored=""
for _ in $(seq 100); do
    stored=$(grep -l -F "Subject: $subject" "$ZEM_SMTP_MAILDIR"/new/* 2>/dev/null | head -1 || true)
    [ -n "$stored" ] && break
    sleep 0.1
done
[ -n "$stored" ] || { echo "the message was not delivered"; exit 1; }

bash "$servers_script" clear "$servers" -u "$ZEM_MAIL_USER2"
bash "$servers_script" fill "$servers" -u "$ZEM_MAIL_USER2" "$stored"
pop=(--server "127.0.0.1:$ZEM_POP3_PORT" --user "$ZEM_MAIL_USER2" --password "$ZEM_MAIL_PASSWORD2" --timeout 10)

[ "$("$zem" count "${pop[@]}")" = "1" ]
"$zem" list "${pop[@]}" | grep -q '^1 [0-9][0-9]*$'
"$zem" uidl "${pop[@]}" | grep -q '^1 '
"$zem" top 1 --lines 0 "${pop[@]}" | grep -q -F "Subject: $subject"
mkdir "$work/in"
"$zem" fetch 1 --dir "$work/in" --file fetched.eml "${pop[@]}" | tee "$work/fetch.out"
grep -q -F "Hello from the command line." "$work/in/fetched.eml"
grep -q "^attachment: $work/in/data.bin$" "$work/fetch.out"
cmp "$work/data.bin" "$work/in/data.bin"
"$zem" fetch 1 --raw --dir "$work/in" --file raw.eml "${pop[@]}" --apop >/dev/null
grep -q -F "Subject: $subject" "$work/in/raw.eml"
"$zem" delete 1 "${pop[@]}"
[ "$("$zem" count "${pop[@]}")" = "0" ]
# a wrong password is refused with the server's words
if "$zem" count --server "127.0.0.1:$ZEM_POP3_PORT" --user "$ZEM_MAIL_USER2" --password wrong 2>"$work/err"; then
    echo "a wrong password was accepted"
    exit 1
fi
grep -q 'POP3 returned error. -ERR' "$work/err"
echo "1 passed, 0 failed"
