#!/usr/bin/env bash
# The side-by-side benchmark: the library against Python's standard library
# and curl/libcurl on the same work, the same servers and the same data.
#
#   bash bench/run.sh [RUNS]
#
# Runs as root on Debian 12. Installs what is missing, builds the library
# Release in build-bench/, starts Postfix's smtp-sink and Dovecot on
# 127.0.0.1 (free ports), generates the data, runs every workload RUNS times
# (default 3) for every tool, checks after each run that the tool moved the
# data it should have, and prints the table of medians (wall time, CPU time,
# peak memory) with the ratios against the goals. Everything lives in a
# directory under /tmp that is removed at the end (kept with BENCH_KEEP=1).
#
# Settings (environment): BENCH_RUNS (3), BENCH_MESSAGES (1000) messages of
# the many-messages workload, BENCH_DEFAULT_MESSAGES (50) messages of it
# with the library's default parameters (its designed pauses make 1,000
# take minutes), BENCH_CODEC_MB (100) megabytes for the base64 figures.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

RUNS=${1:-${BENCH_RUNS:-3}}
MESSAGES=${BENCH_MESSAGES:-1000}
DEFAULT_MESSAGES=${BENCH_DEFAULT_MESSAGES:-50}
CODEC_MB=${BENCH_CODEC_MB:-100}
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: RUNS must be a positive number" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run.sh: run as root (the mail servers need it)" >&2; exit 2; }

# ---------------------------------------------------------------- packages
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v python3 >/dev/null 2>&1 || need+=(python3)
command -v curl >/dev/null 2>&1 || need+=(curl)
[ -x /usr/bin/time ] || need+=(time)
dpkg-query -W -f='${Status}' libcurl4-openssl-dev 2>/dev/null | grep -q "install ok installed" ||
    need+=(libcurl4-openssl-dev)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}" >/dev/null
fi
bash scripts/mail-servers.sh install # postfix (smtp-sink) and dovecot

# ---------------------------------------------------------------- build
build=$root/build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_TESTS=ON -DZEM_BENCH=ON >/dev/null
# the benchmark programs, and the parser's own timer from the tests
targets=(zem32 zem_bench zem_codec mime_speed)
pkg-config --exists libcurl 2>/dev/null && targets+=(curl_smtp_many)
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null
bin=$build/bench
[ -x "$bin/curl_smtp_many" ] || { echo "run.sh: curl_smtp_many was not built (libcurl headers?)" >&2; exit 1; }

# ---------------------------------------------------------------- servers
work=$(mktemp -d /tmp/zem-bench.XXXXXX)
chmod 755 "$work"
sink_pid=
cleanup() {
    local rc=$?
    [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null
    bash "$root/scripts/mail-servers.sh" stop "$work/servers" || rc=1
    if [ "${BENCH_KEEP:-0}" = 1 ] || [ $rc -ne 0 ]; then
        echo "run.sh: the data and logs are in $work" >&2
    else
        rm -rf "$work"
    fi
    exit $rc
}
trap cleanup EXIT
trap "exit 130" INT
trap "exit 143" TERM

echo "generating the data"
python3 bench/gen_data.py "$work/data"
bash scripts/mail-servers.sh start "$work/servers" >/dev/null
# shellcheck disable=SC1091
. "$work/servers/servers.env"
bash scripts/mail-servers.sh fill "$work/servers" "$work"/data/pop3/*.eml

# smtp-sink writes every message it accepts into its own file under sink/cur
mkdir -p "$work/sink"
chown 65534:65534 "$work/sink"
sink_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
smtp-sink -u nobody -d "$work/sink/cur/m." "127.0.0.1:$sink_port" 128 >"$work/sink.log" 2>&1 &
sink_pid=$!
for _ in $(seq 50); do
    timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$sink_port" 2>/dev/null && break
    sleep 0.1
done
host=127.0.0.1

# ---------------------------------------------------------------- measuring
results=$work/results.tsv
: >"$work/notes"
: >"$results"
# measure WORKLOAD TOOL RUN COMMAND...: one timed run; wall, user and
# system seconds and peak RSS (KB) go into the results
measure() {
    local workload=$1 tool=$2 run=$3
    shift 3
    # the programs' output: a file, or /dev/null for the codec runs
    local out=${MEASURE_OUT:-$work/out}
    if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$out" 2>"$work/err"; then
        echo "run.sh: $workload/$tool run $run failed:" >&2
        cat "$work/err" >&2
        [ "$out" = /dev/null ] || tail -n 20 "$out" >&2
        exit 1
    fi
    # notes of the program (e.g. a parameter this build does not know)
    grep -h "no .* parameter" "$work/err" >>"$work/notes" 2>/dev/null || true
    printf '%s\t%s\t%s\t%s\n' "$workload" "$tool" "$run" "$(tr ' ' '\t' <"$work/time")" >>"$results"
}
sink_dump() { # the messages of the last run, moved aside and checked
    local dir=$work/sink/$1
    rm -rf "$dir"
    if [ -d "$work/sink/cur" ]; then mv "$work/sink/cur" "$dir"; else mkdir -p "$dir"; fi
    echo "$dir"
}
check() { python3 bench/check.py "$@" || { echo "run.sh: check failed: $*" >&2; exit 1; }; }

data=$work/data
for run in $(seq "$RUNS"); do
    echo "run $run of $RUNS: $MESSAGES x 2 KB messages"
    measure many zem "$run" "$bin/zem_bench" smtp-many $host "$sink_port" "$MESSAGES" "$data/body.txt"
    check smtp-many "$(sink_dump many-zem)" "$MESSAGES" "$data/body.txt"
    measure many zem-default "$run" "$bin/zem_bench" --default smtp-many $host "$sink_port" "$DEFAULT_MESSAGES" "$data/body.txt"
    check smtp-many "$(sink_dump many-zem-default)" "$DEFAULT_MESSAGES" "$data/body.txt"
    measure many python "$run" python3 bench/peers.py smtp-many $host "$sink_port" "$MESSAGES" "$data/body.txt"
    check smtp-many "$(sink_dump many-python)" "$MESSAGES" "$data/body.txt"
    measure many curl "$run" "$bin/curl_smtp_many" $host "$sink_port" "$MESSAGES" "$data/body.txt"
    check smtp-many "$(sink_dump many-curl)" "$MESSAGES" "$data/body.txt"

    echo "run $run of $RUNS: one message with a 20 MB attachment"
    measure attach zem "$run" "$bin/zem_bench" smtp-attach $host "$sink_port" "$data/attach.bin"
    check smtp-attach "$(sink_dump attach-zem)" "$data"
    measure attach zem-default "$run" "$bin/zem_bench" --default smtp-attach $host "$sink_port" "$data/attach.bin"
    check smtp-attach "$(sink_dump attach-zem-default)" "$data"
    measure attach python "$run" python3 bench/peers.py smtp-attach $host "$sink_port" "$data/attach.bin"
    check smtp-attach "$(sink_dump attach-python)" "$data"
    measure attach curl "$run" curl -sS "smtp://$host:$sink_port/bench.example" \
        --mail-from sender@bench.example --mail-rcpt rcpt@bench.example \
        -H "From: Bench Sender <sender@bench.example>" -H "To: Bench Rcpt <rcpt@bench.example>" \
        -H "Subject: bench attachment" -F "=The file is attached.;type=text/plain" \
        -F "=@$data/attach.bin;type=application/octet-stream;encoder=base64"
    check smtp-attach "$(sink_dump attach-curl)" "$data"

    echo "run $run of $RUNS: retrieval of 50 x 1 MB messages"
    for tool in zem zem-default python curl; do
        out=$work/pop3-$tool
        rm -rf "$out"
        mkdir -p "$out"
        case $tool in
        zem) measure pop3 zem "$run" "$bin/zem_bench" pop3-fetch $host "$ZEM_POP3_PORT" "$ZEM_MAIL_USER" "$ZEM_MAIL_PASSWORD" "$out" ;;
        zem-default) measure pop3 zem-default "$run" "$bin/zem_bench" --default pop3-fetch $host "$ZEM_POP3_PORT" "$ZEM_MAIL_USER" "$ZEM_MAIL_PASSWORD" "$out" ;;
        python) measure pop3 python "$run" python3 bench/peers.py pop3-fetch $host "$ZEM_POP3_PORT" "$ZEM_MAIL_USER" "$ZEM_MAIL_PASSWORD" "$out" ;;
        curl)
            for n in $(seq 1 50); do
                printf 'url = "pop3://%s:%s/%d"\noutput = "%s/%02d.eml"\n' $host "$ZEM_POP3_PORT" "$n" "$out" "$n"
            done >"$work/curl-pop3.cfg"
            measure pop3 curl "$run" curl -sS -u "$ZEM_MAIL_USER:$ZEM_MAIL_PASSWORD" -K "$work/curl-pop3.cfg"
            ;;
        esac
        if [ $tool = curl ]; then check pop3-raw "$out" "$data"; else check pop3-decoded "$out" "$data"; fi
    done
done

# ---------------------------------------------------------------- codecs
echo "codecs: base64 of $CODEC_MB MB in memory, the parser on 50 MB in memory, and retrieval over loopback"
codec=$work/codec.txt
: >"$codec"
"$bin/zem_codec" base64 "$CODEC_MB" "$RUNS" | sed 's/^/zem /' >>"$codec"
mkdir -p "$work/codec"
for kind in qp text base64; do
    "$bin/zem_codec" retrieve $kind 20 "$RUNS" "$work/codec" | sed 's/^/zem /' >>"$codec"
    rm -f "$work/codec"/*
done
# the parser on a 50 MB mailbox in memory: base64 and quoted-printable
# attachments, text and HTML parts; the median of the runs
for kind in base64 qp; do
    for run in $(seq 1 "$RUNS"); do
        "$build/tests/mime_speed" 50 $( [ $kind = qp ] && echo qp ) | sed -n 's/.*: \([0-9]*\) MB\/s.*/\1/p'
    done | sort -n | awk -v k=$kind '{v[NR]=$1} END {print "zem parser_" k "_MBps " v[int((NR+1)/2)]}' >>"$codec"
done
python3 bench/peers.py codec "$CODEC_MB" "$RUNS" | sed 's/^/python /' >>"$codec"
# coreutils from a file in the page cache to /dev/null (the round trip is
# checked once, untimed)
head -c $((CODEC_MB * 1000000)) /dev/urandom >"$work/codec/plain"
base64 -w 76 "$work/codec/plain" >"$work/codec/encoded"
base64 -d "$work/codec/encoded" >"$work/codec/decoded"
cmp -s "$work/codec/plain" "$work/codec/decoded" || { echo "run.sh: coreutils round trip differs" >&2; exit 1; }
for run in $(seq "$RUNS"); do
    MEASURE_OUT=/dev/null measure b64enc coreutils "$run" base64 -w 76 "$work/codec/plain"
    MEASURE_OUT=/dev/null measure b64dec coreutils "$run" base64 -d "$work/codec/encoded"
done

# ---------------------------------------------------------------- table
python3 bench/report.py "$results" "$codec" "$work/notes" "$MESSAGES" "$DEFAULT_MESSAGES" "$CODEC_MB" "$RUNS"
