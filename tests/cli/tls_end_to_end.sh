#!/usr/bin/env bash
# The zem tool against the TLS servers of scripts/tls-servers.sh: a message
# out over STARTTLS with a token read from a file, counted and fetched over
# POP3S with the token from the environment and with a password from a file;
# the reasons of refused connections.
set -uo pipefail
zem=$1
if [ -z "${ZEM_TLS_SERVERS_ENV:-}" ]; then
    echo "no TLS mail servers: skipped"
    exit 77
fi
# shellcheck disable=SC1090
. "$ZEM_TLS_SERVERS_ENV"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

printf '%s\n' "$ZEM_OAUTH_TOKEN" >"$work/token"
printf '%s\n' "$ZEM_MAIL_PASSWORD" >"$work/password"
chmod 600 "$work/token" "$work/password"
head -c 20000 /dev/urandom >"$work/data.bin"
subject="cli tls $$ $RANDOM"
tls=(--ca-file "$ZEM_TLS_CA_FILE" --timeout 10)

"$zem" send --server "127.0.0.1:$ZEM_SMTP_STARTTLS_PORT" --tls starttls "${tls[@]}" --user "$ZEM_MAIL_USER" \
    --oauth-token-file "$work/token" --from "Tool <tool@zem.test>" --to "$ZEM_MAIL_USER@zem.test" \
    --subject "$subject" --text "Over TLS." --attach "$work/data.bin" >"$work/send.out" 2>&1 ||
    fail "send over STARTTLS with a token file: $(cat "$work/send.out")"
grep -q '^sent: 250' "$work/send.out" || fail "send: $(cat "$work/send.out")"

n=""
for _ in $(seq 100); do
    n=$(ZEM_OAUTH_TOKEN=$ZEM_OAUTH_TOKEN "$zem" count --server "127.0.0.1:$ZEM_POP3S_PORT" --tls implicit \
        "${tls[@]}" --user "$ZEM_MAIL_USER" 2>&1)
    [ "$n" != "0" ] && break
    sleep 0.1
done
[[ $n =~ ^[1-9][0-9]*$ ]] || fail "count over POP3S with the token from the environment: $n"

mkdir "$work/in"
found=""
for ((i = 1; i <= ${n:-0}; i++)); do
    ZEM_PASSWORD="" "$zem" fetch "$i" --dir "$work/in" --file "m$i.eml" --server "127.0.0.1:$ZEM_POP3_STLS_PORT" \
        --tls starttls "${tls[@]}" --user "$ZEM_MAIL_USER" --password-file "$work/password" >"$work/fetch.out" 2>&1 ||
        fail "fetch over STLS with a password file: $(cat "$work/fetch.out")"
    if grep -q -F "Subject: $subject" "$work/in/m$i.eml"; then
        found=$i
        break
    fi
done
[ -n "$found" ] || fail "the message was not found"
[ -z "$found" ] || cmp -s "$work/data.bin" "$work/in/data.bin" || fail "the attachment differs"
[ -z "$found" ] || ZEM_PASSWORD=$ZEM_MAIL_PASSWORD "$zem" delete "$found" --server "127.0.0.1:$ZEM_POP3S_PORT" \
    --tls implicit "${tls[@]}" --user "$ZEM_MAIL_USER" >/dev/null 2>&1 || fail "delete with ZEM_PASSWORD"

# refused connections say why, with exit code 3
check_refusal() { # port, tls, text
    local out rc
    out=$("$zem" send --server "127.0.0.1:$1" --tls "$2" "${tls[@]}" --from a@zem.test --to b@zem.test \
        --subject s --text t 2>&1)
    rc=$?
    [ $rc -eq 3 ] || fail "port $1: exit $rc, expected 3: $out"
    [[ $out == *"$3"* ]] || fail "port $1: '$3' not in: $out"
}
check_refusal "$ZEM_SMTPS_EXPIRED_PORT" implicit "certificate has expired"
check_refusal "$ZEM_SMTPS_WRONGHOST_PORT" implicit "does not match the host name"
check_refusal "$ZEM_SMTPS_SELFSIGNED_PORT" implicit "self-signed"
check_refusal "$ZEM_SMTP_NO_TLS_PORT" starttls "Server does not offer TLS."
# --insecure reaches the self-signed server
"$zem" send --server "127.0.0.1:$ZEM_SMTPS_SELFSIGNED_PORT" --tls implicit --insecure --timeout 10 \
    --user "$ZEM_MAIL_USER" --password "$ZEM_MAIL_PASSWORD" --from a@zem.test --to "$ZEM_MAIL_USER@zem.test" \
    --subject "insecure $$" --text t >/dev/null 2>&1 || fail "--insecure"

[ $failures -eq 0 ] || exit 1
echo "TLS end to end: ok"
