#!/usr/bin/env bash
# Configures a Windows build folder of the project with a toolchain file from
# the Windows caches (scripts/windows-toolchain.sh, scripts/windows-qt.sh),
# through ccache where the machine has it. A folder configured with another
# toolchain file (a cache of an older recipe) starts again, so that it does
# not keep finding the older libraries.
#
#   scripts/windows-configure.sh BUILD_DIR TOOLCHAIN_FILE [CMAKE_ARGUMENTS...]
set -euo pipefail

cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
build=$1
toolchain=$2
shift 2

if [ -f "$build/CMakeCache.txt" ] &&
  ! grep -qxF "CMAKE_TOOLCHAIN_FILE:UNINITIALIZED=$toolchain" "$build/CMakeCache.txt" &&
  ! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$toolchain" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${launcher[@]}" "$@" >/dev/null
