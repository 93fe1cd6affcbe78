#!/usr/bin/env bash
# Builds the 32-bit Windows DLL: build-win32/ZEM32.dll with its import
# library build-win32/libzem32.a (and zem.exe), cross-compiled with Debian's
# mingw-w64, which is installed when missing. Extra arguments go to cmake's
# configure step (for instance -DZEM_TESTS=ON).
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v i686-w64-mingw32-g++-win32 >/dev/null 2>&1 || need+=(g++-mingw-w64-i686)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}"
fi

build=${ZEM_WIN32_BUILD_DIR:-build-win32}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
    -DCMAKE_BUILD_TYPE=Release -DZEM_TESTS=OFF "$@"
cmake --build "$build" -j2
echo "built $build/ZEM32.dll and its import library $build/libzem32.a"
