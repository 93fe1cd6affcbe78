#!/usr/bin/env bash
# TLS of the Windows DLL (its Schannel back end, under Wine) against the TLS
# servers of scripts/tls-servers.sh on the Linux side (ZEM_TLS_SERVERS_ENV
# names their settings; without it the test skips): a message with a binary
# attachment sent with STARTTLS and with implicit TLS and fetched back over
# POP3 with STLS and POP3S, password and OAuth logins; the certificate checks
# with the test CA as a file and as a directory, the host name as a name and
# as an address; each bad certificate failing with its code and reason; a
# connect driven step by step.
#   tls_servers.sh WINE TLS_CLIENT_EXE
set -euo pipefail
wine=$1
client=$2
if [ -z "${ZEM_TLS_SERVERS_ENV:-}" ]; then
    echo "no TLS servers: skipped"
    exit 77
fi
# shellcheck disable=SC1090
. "$ZEM_TLS_SERVERS_ENV"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
windows() { echo "Z:${1//\//\\}"; }
ca=$(windows "$ZEM_TLS_CA_FILE")
clear_mailbox() { bash "$ZEM_MAIL_SERVERS_SCRIPT" clear "$ZEM_SERVERS_DIR" -u "$ZEM_MAIL_USER"; }
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# run NAME EXPECTED-TEXT ARGS...: tls_client with ARGS must succeed and print
# EXPECTED-TEXT (empty: anything)
run() {
    local name=$1 want=$2
    shift 2
    if "$wine" "$client" "$@" --log "$(windows "$work/$name.log")" </dev/null >"$work/$name.out" 2>&1; then
        if [ -n "$want" ] && ! grep -q -F -- "$want" "$work/$name.out"; then
            fail "$name: no '$want' in"
            cat "$work/$name.out"
            return 1
        fi
        printf '%-22s %s\n' "$name" "$(grep -m1 '^result:' "$work/$name.out")"
        return 0
    fi
    fail "$name"
    cat "$work/$name.out"
    [ ! -f "$work/$name.log" ] || tail -20 "$work/$name.log"
    return 1
}

# ---- sending and fetching ----------------------------------------------------
head -c 40000 /dev/urandom >"$work/data.bin"
attachment=$(windows "$work/data.bin")
clear_mailbox
log_from=$(wc -c <"$ZEM_SMTP_MAILLOG")
run send_starttls "send: 0" smtp "$ZEM_SMTP_STARTTLS_PORT" starttls --ca "$ca" --password "$ZEM_MAIL_PASSWORD" \
    --send "over STARTTLS from Windows $$" "$attachment" || true
run send_implicit_xoauth2 "send: 0" smtp "$ZEM_SMTPS_PORT" implicit --ca "$ca" --token "$ZEM_OAUTH_TOKEN" \
    --mechanism 1 --send "over implicit TLS from Windows $$" "$attachment" || true
count=0
for _ in $(seq 100); do
    count=$(find "$ZEM_POP3_MAILDIR/new" "$ZEM_POP3_MAILDIR/cur" -type f | wc -l)
    [ "$count" -ge 2 ] && break
    sleep 0.1
done
[ "$count" -eq 2 ] || fail "Postfix delivered $count messages, not 2"
# Postfix counts the commands of a session: AUTH only after STARTTLS
maillog=$(tail -c +$((log_from + 1)) "$ZEM_SMTP_MAILLOG")
grep -q "postfix/starttls/smtpd.*ehlo=2 starttls=1 auth=1" <<<"$maillog" ||
    fail "no 'ehlo=2 starttls=1 auth=1' for the STARTTLS session in Postfix's log"
grep -q "postfix/smtps/smtpd.*sasl_method=XOAUTH2" <<<"$maillog" || fail "no XOAUTH2 login in Postfix's log"
mkdir "$work/stls" "$work/pop3s"
run fetch_stls "attachments: 1" pop3 "$ZEM_POP3_STLS_PORT" starttls --ca "$ca" --password "$ZEM_MAIL_PASSWORD" \
    --fetch "$(windows "$work/stls")" || true
run fetch_pop3s_oauthbearer "attachments: 1" pop3 "$ZEM_POP3S_PORT" implicit --ca "$ca" \
    --token "$ZEM_OAUTH_TOKEN" --mechanism 2 --fetch "$(windows "$work/pop3s")" || true
for d in stls pop3s; do
    cmp -s "$work/data.bin" "$work/$d/data.bin" || fail "$d: the attachment did not come back byte for byte"
    grep -q "(using TLSv1.2 with cipher" "$work/$d/msg.eml" 2>/dev/null ||
        fail "$d: Postfix's Received line names no TLS"
done
grep -q "method=OAUTHBEARER" "$ZEM_DOVECOT_LOG" || fail "no OAUTHBEARER login in Dovecot's log"
clear_mailbox

# the debug log: the handshake's first state (under Wine the server's answers
# are often there before the first read, so the handshake may end in it), the
# protocol line, the decrypted traffic
log=$work/send_implicit_xoauth2.log
for want in "<107:" "TLS: checking the certificate for 127.0.0.1 against Z:" "TLS: TLSv1.2 " \
    "P: 220 " "S: AUTH XOAUTH2 "; do
    grep -q -F -- "$want" "$log" || fail "no '$want' in the debug log"
done

# ---- certificate checks ------------------------------------------------------
p=$ZEM_SMTPS_PORT
pw=(--password "$ZEM_MAIL_PASSWORD")
run ca_directory "result: 0" smtp "$p" implicit --ca "$(windows "$ZEM_TLS_CA_DIR")" "${pw[@]}" || true
run name_localhost "result: 0" smtp "$p" implicit --ca "$ca" --name localhost "${pw[@]}" || true
run name_other "Hostname mismatch" smtp "$p" implicit --ca "$ca" --name mail.example.net --expect -78 || true
run wronghost_by_its_name "result: 0" smtp "$ZEM_SMTPS_WRONGHOST_PORT" implicit --ca "$ca" \
    --name mail.example.net "${pw[@]}" || true
run wronghost "IP address mismatch" smtp "$ZEM_SMTPS_WRONGHOST_PORT" implicit --ca "$ca" --expect -78 || true
run wronghost_localhost "Hostname mismatch" smtp "$ZEM_SMTPS_WRONGHOST_PORT" implicit --ca "$ca" \
    --name localhost --expect -78 || true
run expired "certificate has expired" smtp "$ZEM_SMTPS_EXPIRED_PORT" implicit --ca "$ca" --expect -77 || true
run selfsigned "self-signed certificate" smtp "$ZEM_SMTPS_SELFSIGNED_PORT" implicit --ca "$ca" --expect -76 || true
run system_store_smtps "unable to get local issuer" smtp "$p" implicit --expect -76 || true
run system_store_pop3s "unable to get local issuer" pop3 "$ZEM_POP3S_PORT" implicit --expect -76 || true
run system_store_stls "unable to get local issuer" pop3 "$ZEM_POP3_STLS_PORT" starttls --expect -76 || true
run unreadable_ca "cannot read the CA file" smtp "$p" implicit --ca 'Z:\nonexistent\ca.pem' --expect -76 || true
run not_offered "Server does not offer TLS." smtp "$ZEM_SMTP_NO_TLS_PORT" starttls --ca "$ca" --expect -74 || true
run insecure_selfsigned "result: 0" smtp "$ZEM_SMTPS_SELFSIGNED_PORT" implicit --insecure "${pw[@]}" || true

# ---- cases of a peer of our own (tls_peer.py) -------------------------------------
# peer NAME MODE EXPECTED-TEXT ARGS...: the client against a one-connection
# peer in MODE (SMTP, implicit TLS unless ARGS say otherwise)
peer() {
    local name=$1 mode=$2 want=$3 port pid
    shift 3
    coproc PEER { exec timeout 25 python3 "$here/tls_peer.py" "$mode" "$certs" 2>"$work/$name.peer"; }
    pid=$PEER_PID
    read -r -t 10 port <&"${PEER[0]}" || { fail "$name: the peer did not start"; return; }
    run "$name" "$want" smtp "$port" "$@" --user "" || true
    wait "$pid" 2>/dev/null || true
}
here=$(cd "$(dirname "$0")" && pwd)
certs=$(dirname "$ZEM_TLS_CA_FILE")
peer wildcard_name wildcard "result: 0" implicit --ca "$ca" --name a.zem.test
peer wildcard_not_the_parent wildcard "Hostname mismatch" implicit --ca "$ca" --name zem.test --expect -78
peer wildcard_one_label_only wildcard "Hostname mismatch" implicit --ca "$ca" --name a.b.zem.test --expect -78
# records cut into pieces of 1 to 7 bytes, several records in one piece
peer records_in_pieces chopped "close: 0" implicit --ca "$ca"
grep -q -F "250 last" "$work/records_in_pieces.log" || fail "records_in_pieces: the reply's last record is missing"
peer tls11_only tls11 "TLS handshake failed." implicit --ca "$ca" --expect -75
peer closes_at_once close "closed the connection during the handshake" implicit --ca "$ca" --expect -75
peer silent silent "Socket timed out." implicit --ca "$ca" --timeout 700 --expect -8
peer plaintext_after_starttls plaintext "TLS handshake failed." starttls --ca "$ca" --expect -75

# ---- step by step --------------------------------------------------------------
# the handshake's rounds return at once; the first chain check of a process
# also sets up the system's certificate functions (about 0.3 s under Wine),
# so the second connect's steps are the ones measured
if run steps "result: 0" smtp "$ZEM_SMTP_STARTTLS_PORT" starttls --ca "$ca" --password "$ZEM_MAIL_PASSWORD" \
    --steps; then
    second=$(grep '^steps:' "$work/steps.out" | tail -1)
    echo "second connect: $second"
    again=$(sed -E 's/.*call again: ([0-9]+).*/\1/' <<<"$second")
    longest=$(sed -E 's/.*longest step: ([0-9]+)\..*/\1/' <<<"$second")
    [ "$again" -gt 20 ] || fail "steps: only $again calls returned 9999"
    [ "$longest" -lt 150 ] || fail "steps: a step took $longest ms"
fi

if [ $failures -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "TLS through Schannel: every case passed"
