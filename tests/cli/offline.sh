#!/usr/bin/env bash
# The zem tool without servers: help, usage errors, and the local commands.
set -uo pipefail
zem=$1
failures=0
passes=0
check() { # description, expected exit code, command...
    local what=$1 want=$2
    shift 2
    "$@" >/tmp/zem-cli.$$ 2>&1
    local got=$?
    if [ "$got" -ne "$want" ]; then
        echo "FAIL: $what: exit $got, expected $want"
        cat /tmp/zem-cli.$$
        failures=$((failures + 1))
    else
        passes=$((passes + 1))
    fi
}
check "main help" 0 "$zem" --help
for c in send count list uidl top fetch delete verify encode decode; do
    check "$c --help" 0 "$zem" "$c" --help
done
check "no command" 2 "$zem"
check "unknown command" 2 "$zem" frobnicate
check "unknown option" 2 "$zem" count --frob
check "send without recipients" 2 "$zem" send --server 127.0.0.1 --from a@b.c --subject s --text t
check "send with text and file" 2 "$zem" send --server h --from a@b.c --to d@e.f --subject s --text t --body-file f
check "fetch without number" 2 "$zem" fetch --server h --user u --password p
check "bad message number" 2 "$zem" top x --server h --user u --password p
check "bad port" 2 "$zem" count --server h:99999 --user u --password p
check "missing attachment" 4 "$zem" send --server 127.0.0.1:1 --from a@b.c --to d@e.f --subject s --text t --attach /nonexistent/file
check "unknown TLS mode" 2 "$zem" count --server h --user u --password p --tls ssl
check "unreadable password file" 4 "$zem" count --server h --user u --password-file /nonexistent/file
check "unreadable token file" 4 "$zem" count --server h --user u --oauth-token-file /nonexistent/file
check "POP3 without password or token" 2 env -u ZEM_PASSWORD -u ZEM_OAUTH_TOKEN "$zem" count --server h --user u
check "valid address" 0 "$zem" verify "Joe <joe@example.com>"
check "invalid address" 1 "$zem" verify "joe@example.com"
# a port where nothing listens: cannot connect
check "refused" 3 "$zem" count --server 127.0.0.1:1 --user u --password p --timeout 5

# base64 both ways, byte for byte
tmp=$(mktemp -d)
head -c 100000 /dev/urandom >"$tmp/data"
check "encode" 0 bash -c "'$zem' encode <'$tmp/data' >'$tmp/data.b64'"
check "lines of 76 characters and CR LF" 0 bash -c "[ \"\$(head -c 78 '$tmp/data.b64' | tail -c 2 | od -An -c | tr -d ' ')\" = '\\r\\n' ]"
check "decode" 0 bash -c "'$zem' decode <'$tmp/data.b64' >'$tmp/back'"
check "decode(encode(x)) = x" 0 cmp -s "$tmp/data" "$tmp/back"
check "standard base64" 0 bash -c "tr -d '\\r' <'$tmp/data.b64' | base64 -d | cmp -s - '$tmp/data'"
rm -rf "$tmp" /tmp/zem-cli.$$
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
