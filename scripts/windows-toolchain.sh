#!/usr/bin/env bash
# Prepares the Windows libraries the core and its tests link against: GMP with
# its C++ classes, MPFR, OpenSSL's libcrypto, and GoogleTest with GoogleMock,
# all static, cross-built with Debian's MinGW-w64 (the POSIX-threads compilers)
# from Debian's own source packages. Nothing is fetched from anywhere but the
# system's package archive.
#
# The result lives outside the clone, in a folder named after this script's
# own hash: every clone on the machine reuses it, and a change to the recipe
# builds a new one. That folder holds prefix/ (include/, lib/, lib/cmake/,
# lib/pkgconfig/), the CMake toolchain file mingw-toolchain.cmake, wine-run
# (which runs a built program under Wine, used as CMake's emulator), the build
# logs in logs/, and the stamp "ready", written last. With the stamp present
# nothing is done.
#
# Progress goes to standard error; the only line on standard output is the
# prefix, so that `prefix=$(scripts/windows-toolchain.sh)` works.
#
# CALCVAULT_WINDOWS_CACHE chooses the cache's folder
# (/var/cache/calcvault-windows by default).
set -euo pipefail

script=$(readlink -f "${BASH_SOURCE[0]}")
key=$(sha256sum "$script" | cut -c1-16)
cache_root=${CALCVAULT_WINDOWS_CACHE:-/var/cache/calcvault-windows}
cache=$cache_root/$key
prefix=$cache/prefix
host=x86_64-w64-mingw32
jobs=$(nproc)

say() { echo "windows-toolchain: $*" >&2; }

if [ -f "$cache/ready" ]; then
  echo "$prefix"
  exit 0
fi

if ! mkdir -p "$cache_root" 2>/dev/null || [ ! -w "$cache_root" ]; then
  say "cannot write to $cache_root; run as root or set CALCVAULT_WINDOWS_CACHE to a writable folder"
  exit 1
fi

# Two clones preparing at once: the second waits and then finds the stamp.
exec 9>"$cache_root/.lock"
flock 9
if [ -f "$cache/ready" ]; then
  echo "$prefix"
  exit 0
fi

started=$SECONDS
# A folder without the stamp is what an interrupted run left: start it anew.
rm -rf "$cache"
mkdir -p "$cache/logs" "$cache/src" "$prefix"
logs=$cache/logs

# Runs one step with its output in logs/NAME.log; on failure shows the log's
# end and stops.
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

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  sudo=(false)
fi
export DEBIAN_FRONTEND=noninteractive

# --- Debian's source lines ----------------------------------------------------

# The deb-src entries mirror the machine's own deb entries (same archives,
# suites, components and keys), so sources come from where binaries come from.
has_deb_src() {
  grep -Eqs '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}

add_source_lines() {
  local from=/etc/apt/sources.list.d/debian.sources to lines
  if [ -f "$from" ]; then
    to=/etc/apt/sources.list.d/calcvault-deb-src.sources
    lines=$(awk '
      BEGIN { RS = ""; FS = "\n" }
      {
        out = ""; binary = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^[[:space:]]*#/) continue
          if ($i ~ /^Types:/) {
            if ($i ~ /[[:space:]]deb([[:space:]]|$)/) binary = 1
            $i = "Types: deb-src"
          }
          out = out $i "\n"
        }
        if (binary) printf "%s%s", (n++ ? "\n" : ""), out
      }' "$from")
  else
    from=/etc/apt/sources.list
    to=/etc/apt/sources.list.d/calcvault-deb-src.list
    lines=$(sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$from" 2>/dev/null || true)
  fi
  if [ -z "$lines" ]; then
    say "no deb entries in $from to derive Debian's source entries from"
    exit 1
  fi
  say "adding Debian's source entries in $to"
  printf '%s\n' "$lines" | "${sudo[@]}" tee "$to" >/dev/null
}

need_update=0
if ! has_deb_src; then
  add_source_lines
  need_update=1
fi
if ! compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null; then
  need_update=1
fi

# Runs inside steps (subshells), so a file tells later steps it was done.
apt_update() {
  "${sudo[@]}" apt-get update -q
  touch "$cache/.updated"
}
updated() { [ -f "$cache/.updated" ]; }

# --- Tools --------------------------------------------------------------------

tools=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  wine wine64
  dpkg-dev xz-utils m4 perl make cmake ninja-build pkg-config
  # GMP's Debian source has no manual; its build files are made anew.
  autoconf automake libtool
)
missing=()
for p in "${tools[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

install_tools() {
  if [ $need_update -eq 1 ]; then
    apt_update
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    # An old package list may name files the archive no longer has.
    if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
      updated && return 1
      apt_update
      "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
  fi
}
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  step packages install_tools
fi

# --- Sources ------------------------------------------------------------------

# The source versions the archive lists for a package, newest first.
source_versions() {
  local v i sorted=()
  while read -r v; do
    i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do
      i=$((i + 1))
    done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done < <(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -u)
  printf '%s\n' "${sorted[@]}"
}

# Fetches and unpacks (with Debian's patches applied) the newest version of a
# source package that the archive actually serves: a mirror may list a
# security update whose files it does not have yet.
fetch_source() {
  local pkg=$1 v
  for v in $(source_versions "$pkg"); do
    if apt-get source -q --only-source "$pkg=$v"; then
      return 0
    fi
    echo "$pkg $v could not be fetched; trying an older version"
    rm -f "${pkg}_"*
  done
  return 1
}

fetch_sources() {
  cd "$cache/src"
  local pkg
  for pkg in openssl gmp mpfr4 googletest; do
    if ! fetch_source "$pkg"; then
      updated && return 1
      apt_update
      fetch_source "$pkg"
    fi
  done
  ls ./*.dsc >"$cache/sources"
}
step sources fetch_sources

source_dir() {
  find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1
}

# --- CMake toolchain and Wine -------------------------------------------------

cat >"$cache/wine-run" <<'EOF'
#!/bin/sh
# Runs a Windows program of the cross build under Wine without Wine's debug
# chatter. WINEPREFIX chooses Wine's folder as usual (~/.wine by default).
WINEDEBUG=${WINEDEBUG:--all}
export WINEDEBUG
exec wine "$@"
EOF
chmod +x "$cache/wine-run"

cat >"$cache/mingw-toolchain.cmake" <<EOF
# Cross-building for 64-bit Windows with Debian's MinGW-w64 (POSIX threads),
# against the static libraries in $prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)

set(CMAKE_FIND_ROOT_PATH /usr/$host "$prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config reads only the cross-built libraries' files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "$prefix/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs link the compiler's runtime statically, so they need no DLL beside
# them, and run under Wine (also when CTest lists or runs tests).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR "$cache/wine-run")
EOF

# --- Libraries ----------------------------------------------------------------

build_triplet=$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)

build_gmp() {
  local dir
  dir=$(source_dir gmp)
  # As Debian's own build does: the manual was taken out of the source, and
  # the build files made anew leave it out.
  (cd "$dir" && autoreconf -fi)
  mkdir -p "$dir/build-w64"
  cd "$dir/build-w64"
  # The C++ classes (gmpxx) are part of what the calculator uses.
  ../configure --build="$build_triplet" --host=$host \
    CC=$host-gcc-posix CXX=$host-g++-posix \
    --prefix="$prefix" --enable-static --disable-shared --enable-cxx
  make -j"$jobs"
  make install
}

build_mpfr() {
  local dir
  dir=$(source_dir mpfr4)
  mkdir -p "$dir/build-w64"
  cd "$dir/build-w64"
  ../configure --build="$build_triplet" --host=$host \
    CC=$host-gcc-posix --prefix="$prefix" --with-gmp="$prefix" \
    --enable-static --disable-shared
  make -j"$jobs"
  make install
}

build_openssl() {
  local dir
  dir=$(source_dir openssl)
  cd "$dir"
  # The compilers become $host-gcc-posix and $host-g++-posix; only the
  # libraries and their headers are built and installed.
  ./Configure mingw64 no-shared no-tests \
    --cross-compile-prefix=$host- CC=gcc-posix CXX=g++-posix \
    --prefix="$prefix" --libdir=lib
  make -j"$jobs" build_libs
  make install_dev
}

build_googletest() {
  local dir
  dir=$(source_dir googletest)
  cmake -S "$dir" -B "$dir/build-w64" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$cache/mingw-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$dir/build-w64" -j"$jobs"
  cmake --install "$dir/build-w64"
}

step gmp build_gmp
step mpfr build_mpfr
step openssl build_openssl
step googletest build_googletest

# The sources and build trees are not needed once installed; the logs stay.
rm -rf "$cache/src" "$cache/.updated"
date -u +%FT%TZ >"$cache/ready"
say "ready in $((SECONDS - started)) s"
echo "$prefix"
