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
# libcurl headers: the benchmark's libcurl peer is compiled with everything else
pkg-config --exists libcurl 2>/dev/null || need+=(libcurl4-openssl-dev)
[ -f /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
command -v openssl >/dev/null 2>&1 || need+=(openssl)
# reformime judges composed messages beside Python's email package
command -v reformime >/dev/null 2>&1 || need+=(maildrop)
# Python's own test messages: the corpus of the MIME retrieval tests
ls -d /usr/lib/python3*/test/test_email/data >/dev/null 2>&1 || need+=(libpython3.11-testsuite)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}"
fi

# the toolchain and Wine of the Windows suite (see the end), installed before
# any mail server runs, as Wine's installation upgrades shared libraries
[ "${ZEM_WIN32:-1}" = 0 ] || bash scripts/test-win32.sh install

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
    # TLS and OAuth 2.0: a Postfix and a Dovecot of their own, next to the others
    tls_servers=$(mktemp -d /tmp/zem-tls.XXXXXX)
    chmod 755 "$tls_servers"
    tls_script=$(pwd)/scripts/tls-servers.sh
    trap 'rc=$?; bash "$tls_script" stop "$tls_servers" || rc=1; [ $rc -ne 0 ] || rm -rf "$tls_servers"; (exit $rc); stop_servers' EXIT
    bash "$tls_script" start "$tls_servers"
    export ZEM_TLS_SERVERS_ENV=$tls_servers/servers.env
else
    echo "not root: no mail servers, the integration tests will skip"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure --timeout 300 -j2

# the thread suite once more, in a build of its own with ThreadSanitizer
cd "$OLDPWD"
tsan_build=${ZEM_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan_build" -G Ninja -DZEM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
cmake --build "$tsan_build" --target test_threads
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} "$tsan_build/tests/test_threads"

# the 32-bit Windows DLL, built with mingw-w64 and tested under Wine, with
# the mail servers still running (ZEM_WIN32=0 leaves it out)
if [ "${ZEM_WIN32:-1}" != 0 ]; then
    ZEM_LINUX_WIRE_TRANSCRIPT=$(cd "$build" && pwd)/tests/wire_cases_linux.txt bash scripts/test-win32.sh
fi
