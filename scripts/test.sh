#!/usr/bin/env bash
# Installs what the build and the tests need (only what is missing), builds
# with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v gcc >/dev/null 2>&1 || need+=(gcc)
command -v nm >/dev/null 2>&1 || need+=(binutils)
command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
command -v python3 >/dev/null 2>&1 || need+=(python3)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}"
fi

build=${ZEM_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DZEM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build"

# real mail servers on 127.0.0.1 for the integration tests; without root
# there are none and those tests skip
if [ "$(id -u)" -eq 0 ]; then
    bash scripts/mail-servers.sh install
    servers=$(mktemp -d /tmp/zem-servers.XXXXXX)
    chmod 755 "$servers"
    mail_servers=$(pwd)/scripts/mail-servers.sh
    # always stopped; their logs stay in $servers when something failed
    stop_servers() {
        local rc=$?
        bash "$mail_servers" stop "$servers" || rc=1
        if [ $rc -eq 0 ]; then
            rm -rf "$servers"
        else
            echo "mail server logs: $servers/postfix/maillog, $servers/dovecot/dovecot.log" >&2
        fi
        exit $rc
    }
    trap stop_servers EXIT
    trap "exit 130" INT
    trap "exit 143" TERM
    bash scripts/mail-servers.sh start "$servers"
    export ZEM_SERVERS_ENV=$servers/servers.env
else
    echo "not root: no mail servers, the integration tests will skip"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure --timeout 300 -j2

# the thread suite once more, in a build of its own with ThreadSanitizer
cd - >/dev/null
tsan_build=${ZEM_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan_build" -G Ninja -DZEM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
cmake --build "$tsan_build" --target test_threads
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} "$tsan_build/tests/test_threads"
