#!/usr/bin/env bash
# The Windows suite: builds ZEM32.dll (scripts/build-win32.sh) and the test
# programs with mingw-w64, and runs them under Wine (32-bit prefix, no
# display): the export and import check, the unit test programs, the wire
# cases (compared with the Linux run's transcript when
# ZEM_LINUX_WIRE_TRANSCRIPT names it), zem.exe, and, when ZEM_SERVERS_ENV
# names running mail servers (scripts/mail-servers.sh), a C program on the
# DLL against Postfix and Dovecot, and, when ZEM_TLS_SERVERS_ENV names the
# TLS servers (scripts/tls-servers.sh), one over TLS through Schannel.
# Installs the toolchain and Wine (with the 32-bit GnuTLS its Schannel needs)
# from Debian's packages when missing (the i386 architecture is added for
# Wine); "test-win32.sh install" only installs them.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

export DEBIAN_FRONTEND=noninteractive
need=()
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-i686)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v python3 >/dev/null 2>&1 || need+=(python3)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}"
fi
# Debian's amd64 Wine runs 32-bit programs only with wine32 from i386
if ! command -v wine >/dev/null 2>&1 || ! dpkg -s wine32:i386 >/dev/null 2>&1; then
    echo "installing: wine wine32:i386"
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends wine wine32:i386 wine64
fi
# Wine's TLS provider runs over the 32-bit GnuTLS (only recommended by Wine)
if ! dpkg -s libgnutls30:i386 >/dev/null 2>&1; then
    echo "installing: libgnutls30:i386"
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends libgnutls30:i386 ||
        { apt-get -o DPkg::Lock::Timeout=600 update -qq &&
          apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends libgnutls30:i386; }
fi
installed=$(date +%s)
[ "${1:-}" = install ] && exit 0

# the DLL as shipped, then the two test trees
bash scripts/build-win32.sh
toolchain=-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
cmake -S . -B build-win32-tests -G Ninja "$toolchain" -DCMAKE_BUILD_TYPE=Release -DZEM_TESTS=ON
cmake --build build-win32-tests -j2
cmake -S . -B build-win32-gtest -G Ninja "$toolchain" -DCMAKE_BUILD_TYPE=Release -DZEM_TESTS=ON \
    -DZEM_MINGW_THREADS=posix
cmake --build build-win32-gtest -j2
built=$(date +%s)

# a fresh 32-bit prefix, no display; one Wine server for the whole run,
# ended (and waited for) whatever happens
prefix_dir=$(mktemp -d /tmp/zem-wine.XXXXXX)
export WINEPREFIX=$prefix_dir/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
end_wine() {
    local rc=$?
    set +e
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
    rm -rf "$prefix_dir"
    exit $rc
}
trap end_wine EXIT
# the server stays up between the programs (each start would cost seconds)
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1 </dev/null || true

rc=0
(cd build-win32-tests && ctest --output-on-failure --timeout 300) || rc=1
(cd build-win32-gtest && ctest --output-on-failure --timeout 300 -j2) || rc=1
finished=$(date +%s)
windows_transcript=build-win32-tests/wire_cases_windows.txt
if [ -f "${ZEM_LINUX_WIRE_TRANSCRIPT:-}" ] && [ -f "$windows_transcript" ]; then
    python3 tests/win32/wire_cases.py compare "$ZEM_LINUX_WIRE_TRANSCRIPT" "$windows_transcript" |
        grep -E '^[a-z0-9_]+ +differs|cases on both systems' || true
fi
echo "Windows suite: install $((installed - started)) s, build $((built - installed)) s," \
     "tests under Wine $((finished - built)) s, total $((finished - started)) s"
exit $rc
