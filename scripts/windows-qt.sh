#!/usr/bin/env bash
# Prepares Qt for the Windows program: qtbase, cross-built with Debian's
# MinGW-w64 (the POSIX-threads compilers) from Debian's own qt6-base source
# package, as DLLs, with only what the program uses: Core, Gui, Widgets,
# Network and Test, the windows platform plugin, the Windows styles and the
# image plugins of qtbase (GIF, ICO, JPEG; PNG is built in). A cross build
# of Qt runs the host's own tools (moc, rcc, uic), so it needs Debian's Qt 6
# of the same version installed; the source version is the host's.
#
# The result lives beside the core's Windows libraries (scripts/
# windows-toolchain.sh), in a folder named after both scripts' hashes and
# the fixes to Qt in resources/windows/qt-patches, so
# that every clone on the machine reuses it and a change to either recipe
# builds a new one. That folder holds prefix/ (Qt's bin/, lib/, plugins/,
# include/), qt-toolchain.cmake (the core's toolchain file, made to find Qt),
# the build logs in logs/ and the stamp "ready", written last.
#
# Progress goes to standard error; the only line on standard output is the
# folder, so that `qt=$(scripts/windows-qt.sh)` works.
#
#   scripts/windows-qt.sh              builds what is missing
#   scripts/windows-qt.sh --if-ready   prints the folder when it is ready,
#                                      and nothing (succeeding) otherwise
set -euo pipefail

here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
toolchain=$here/windows-toolchain.sh
cache_root=${CALCVAULT_WINDOWS_CACHE:-/var/cache/calcvault-windows}
host=x86_64-w64-mingw32
jobs=$(nproc)

say() { echo "windows-qt: $*" >&2; }

step() {
  local name=$1
  shift
  local log=$logs/$name.log t0=$SECONDS rc
  say "$name..."
  set +e
  (
    set -euo pipefail
    "$@"
  ) >"$log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    say "$name failed (exit $rc); the end of $log:"
    tail -n 40 "$log" >&2
    exit 1
  fi
  say "$name done in $((SECONDS - t0)) s"
}

# --- The recipe ---------------------------------------------------------------
# The cache's name is made from these functions' text (comments aside), the
# patches, the host's Qt version and the core's cache: what changes the
# result.

# Qt 6.4.2's windows platform plugin asks for its OpenGL loader in one place
# without checking that OpenGL is built (dynamicgl stays on by default). The
# fixes in resources/windows/qt-patches are applied in their names' order.
patch_qt() {
  sed -i '/^static inline bool isSoftwareGl()/,/^}/ s/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' \
    "$src/src/plugins/platforms/windows/qwindowswindow.cpp"
  local p
  for p in "$qt_patches"/*.patch; do
    patch -d "$src" -p1 --forward <"$p"
  done
}

configure_qt() {
  cmake -S "$src" -B "$src/build-w64" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$cache/qt-build-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir" \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF \
    -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF \
    -DFEATURE_openssl=OFF -DFEATURE_tabletevent=OFF -DFEATURE_concurrent=OFF \
    -DFEATURE_xml=OFF -DFEATURE_androiddeployqt=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_freetype=ON -DFEATURE_direct2d=ON \
    -DFEATURE_icu=OFF -DFEATURE_glib=OFF -DFEATURE_brotli=OFF -DFEATURE_gssapi=OFF \
    -DFEATURE_sctp=OFF -DFEATURE_libproxy=OFF
}
build_qt() {
  cmake --build "$src/build-w64" -j"$jobs"
  cmake --install "$src/build-w64"
  # The DLLs without their symbols.
  find "$prefix/bin" "$prefix/plugins" -name '*.dll' -exec $host-strip --strip-unneeded {} +
}
host_qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null || true)
toolchain_key=$(sha256sum "$toolchain" | cut -c1-16)
qt_patches=$(dirname "$here")/resources/windows/qt-patches
key=$({ declare -f patch_qt configure_qt build_qt; cat "$qt_patches"/*.patch; echo "$host_qt_version $toolchain_key"; } |
  sha256sum | cut -c1-16)
cache=$cache_root/qt-$key
prefix=$cache/prefix

if [ -f "$cache/ready" ]; then
  echo "$cache"
  exit 0
fi
if [ "${1:-}" = --if-ready ]; then
  exit 0
fi

core_prefix=$(bash "$toolchain")
core=$(dirname "$core_prefix")

exec 9>"$cache_root/.qt-lock"
flock 9
if [ -f "$cache/ready" ]; then
  echo "$cache"
  exit 0
fi

started=$SECONDS
rm -rf "$cache"
mkdir -p "$cache/logs" "$cache/src" "$prefix"
logs=$cache/logs

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  sudo=(false)
fi
export DEBIAN_FRONTEND=noninteractive

# The host's Qt: its tools run during the build, and its version is the one
# the source must have.
install_host_qt() {
  "${sudo[@]}" apt-get install -y -q --no-install-recommends qt6-base-dev qt6-base-dev-tools
}
if [ -z "$host_qt_version" ] || ! dpkg-query -W -f='${Status}' qt6-base-dev 2>/dev/null | grep -q "install ok installed"; then
  step host-qt install_host_qt
  host_qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
fi
host_cmake_dir=$(dirname "$(dirname "$(dpkg -L qt6-base-dev | grep -m1 '/cmake/Qt6HostInfo/')")")

fetch_qtbase() {
  cd "$cache/src"
  if ! apt-get source -q --only-source "qt6-base=$host_qt_version"; then
    "${sudo[@]}" apt-get update -q
    apt-get source -q --only-source "qt6-base=$host_qt_version"
  fi
}
step sources fetch_qtbase

src=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'qt6-base-*' | head -n 1)

# The core's toolchain file without its static linking: Qt is a set of DLLs
# that share one C++ runtime with the program.
sed -e '/CMAKE_EXE_LINKER_FLAGS_INIT/d' -e '/Programs link the compiler/,/run under Wine/d' \
  "$core/mingw-toolchain.cmake" >"$cache/qt-build-toolchain.cmake"

step patch patch_qt
step configure configure_qt
step build build_qt

# The toolchain file the program is built with: the core's libraries and Qt.
sed -e "s|^set(CMAKE_FIND_ROOT_PATH .*|set(CMAKE_FIND_ROOT_PATH /usr/$host \"$core_prefix\" \"$prefix\")|" \
  -e '/CMAKE_EXE_LINKER_FLAGS_INIT/d' -e '/Programs link the compiler/,/run under Wine/d' \
  "$core/mingw-toolchain.cmake" >"$cache/qt-toolchain.cmake"
cat >>"$cache/qt-toolchain.cmake" <<EOF

# Qt's own tools (moc, rcc, uic) are the host's.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR "$host_cmake_dir")
EOF

rm -rf "$cache/src"
du -sh "$prefix" | cut -f1 >"$cache/size"
date -u +%FT%TZ >"$cache/ready"
say "ready in $((SECONDS - started)) s ($(cat "$cache/size"))"
echo "$cache"
