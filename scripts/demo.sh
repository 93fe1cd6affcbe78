#!/usr/bin/env bash
# The library at work, end to end, on this machine only: installs what is
# missing (build tools, Postfix and Dovecot), builds the library and its
# command-line tool zem, starts private mail servers on 127.0.0.1, sends a
# message with an attachment through Postfix with 'zem send', shows it as
# Postfix stored it, puts it into the POP3 mailbox, lists and fetches it from
# Dovecot with 'zem list', 'zem uidl' and 'zem fetch' (the attachment decoded
# into a file of its own), shows what was saved, and stops the servers. Runs
# as root.
#
# ZEM_DEMO_BUILD_DIR sets the build directory (build-demo).
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n==> %s\n' "$*"; }

die() {
    echo "demo: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || die "run this as root: it installs packages and starts mail servers"

step "Installing what is missing"
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v gcc >/dev/null 2>&1 || need+=(gcc)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}"
fi
bash scripts/mail-servers.sh install
echo "build tools, Postfix and Dovecot are there"

step "Building the library and the zem tool (Release)"
build=${ZEM_DEMO_BUILD_DIR:-build-demo}
# the compiler's output only when something went wrong
if ! out=$(cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_SANITIZE=OFF -DZEM_TESTS=OFF 2>&1 &&
    cmake --build "$build" --target zem32 zem 2>&1); then
    echo "$out" >&2
    die "the build failed"
fi
zem=$build/tools/zem
echo "built $build/libzem32.so and $zem"

# everything of this run lives in one directory under /tmp, which the mail
# user must be able to reach
work=$(mktemp -d /tmp/zem-demo.XXXXXX)
chmod 755 "$work"
servers=$work/servers
mail_servers=$(pwd)/scripts/mail-servers.sh
finish() {
    local rc=$?
    # the servers are stopped even when the output has gone (a closed pipe)
    set +e
    trap '' PIPE
    step "Stopping the mail servers"
    bash "$mail_servers" stop "$servers" || rc=1
    if [ $rc -eq 0 ]; then
        rm -rf "$work"
        echo "done"
    else
        echo "the demo failed; its files and the server logs stay in $work" >&2
    fi
    exit $rc
}
trap finish EXIT
trap "exit 129" HUP
trap "exit 130" INT
trap "exit 141" PIPE
trap "exit 143" TERM

step "Starting Postfix and Dovecot on 127.0.0.1"
bash "$mail_servers" start "$servers"
# shellcheck disable=SC1091
. "$servers/servers.env"

step "Sending a message with an attachment through Postfix (SMTP port $ZEM_SMTP_AUTH_PORT, with AUTH)"
mkdir "$work/outbox"
attachment=$work/outbox/report.csv
{
    echo "month,messages,bytes"
    for m in January February March April May June; do
        echo "$m,$((${#m} * 7)),$((${#m} * 1234))"
    done
} >"$attachment"
echo "attachment: $attachment ($(wc -c <"$attachment") bytes)"
subject="Greetings from the demo"
(
    set -x
    "$zem" send --server "127.0.0.1:$ZEM_SMTP_AUTH_PORT" --user "$ZEM_MAIL_USER" --password "$ZEM_MAIL_PASSWORD" \
        --from "Demo Sender <sender@zem.test>" --to "Demo Reader <$ZEM_MAIL_USER@zem.test>" \
        --subject "$subject" --text "Hello,

this message was composed and sent by the library, with one file attached." \
        --attach "$attachment" --verbose
)

# Postfix stores the message just after it has accepted it
stored=""
for _ in $(seq 100); do
    stored=$(grep -l -F "Subject: $subject" "$ZEM_SMTP_MAILDIR"/new/* 2>/dev/null | head -1 || true)
    [ -n "$stored" ] && break
    sleep 0.1
done
[ -n "$stored" ] || die "Postfix did not store the message (see $ZEM_SMTP_MAILLOG)"

step "The message as Postfix stored it: $stored"
sed 's/^/    /' "$stored"

step "Putting it into $ZEM_MAIL_USER's POP3 mailbox"
bash "$mail_servers" fill "$servers" -u "$ZEM_MAIL_USER" "$stored"
echo "$ZEM_POP3_MAILDIR/cur: $(ls "$ZEM_POP3_MAILDIR/cur")"

step "Fetching it from Dovecot (POP3 port $ZEM_POP3_PORT) into $work/inbox"
mkdir "$work/inbox"
pop=(--server "127.0.0.1:$ZEM_POP3_PORT" --user "$ZEM_MAIL_USER" --password "$ZEM_MAIL_PASSWORD")
echo "messages: $("$zem" count "${pop[@]}")"
echo "numbers and sizes:"
"$zem" list "${pop[@]}" | sed 's/^/    /'
echo "unique ids:"
"$zem" uidl "${pop[@]}" | sed 's/^/    /'
"$zem" fetch 1 --dir "$work/inbox" --file message1.eml "${pop[@]}"

step "The saved message (CR LF line ends): $work/inbox/message1.eml"
sed 's/\r$//; s/^/    /' "$work/inbox/message1.eml"

step "The directory it was saved to"
ls -l "$work/inbox" | sed 's/^/    /'
echo "report.csv, decoded from base64:"
sed 's/^/    /' "$work/inbox/report.csv"
cmp "$attachment" "$work/inbox/report.csv" || die "the saved report.csv differs from the one sent"
echo "it is the file that was sent, byte for byte"
