#!/usr/bin/env bash
# Builds the Windows program with the cross-built Qt (scripts/windows-qt.sh,
# which builds what is missing of the cached Windows libraries) and packs it
# two ways, in build-windows-app/:
#   Calculator/                 the program, its DLLs, Qt's plugins and
#                               Hebrew translations, as installed;
#   calculator-VERSION.zip      that folder, to run from anywhere;
#   calculator-VERSION-setup.exe  the installer (NSIS).
# WINDOWS_APP_BUILD_DIR chooses the build folder, JOBS the compile jobs.
set -euo pipefail

cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
build=${WINDOWS_APP_BUILD_DIR:-build-windows-app}
host=x86_64-w64-mingw32

say() { echo "windows-build: $*" >&2; }

# The packers, from the system's archive.
missing=()
for p in nsis zip; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

qt=$(bash scripts/windows-qt.sh)
bash scripts/windows-configure.sh "$build" "$qt/qt-toolchain.cmake" -DCALCVAULT_WERROR=ON -DBUILD_TESTING=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target calculator >&2

version=$(sed -n 's/^project(calcvault VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=$build/Calculator
rm -rf "$stage"
mkdir -p "$stage/plugins/platforms" "$stage/plugins/styles" "$stage/plugins/imageformats" "$stage/translations"

install -m 644 "$build/src/app/calculator.exe" "$stage/"
install -m 644 resources/1.ico "$stage/calculator.ico"
for dll in Qt6Core Qt6Gui Qt6Widgets Qt6Network; do
  install -m 644 "$qt/prefix/bin/$dll.dll" "$stage/"
done
install -m 644 "$qt/prefix/plugins/platforms/qwindows.dll" "$stage/plugins/platforms/"
install -m 644 "$qt/prefix/plugins/styles/"*.dll "$stage/plugins/styles/"
install -m 644 "$qt/prefix/plugins/imageformats/"*.dll "$stage/plugins/imageformats/"
# The compiler's runtime, shared by the program and Qt.
gcc_dir=$(dirname "$($host-g++-posix -print-libgcc-file-name)")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do
  install -m 644 "$gcc_dir/$dll" "$stage/"
done
install -m 644 "/usr/$host/lib/libwinpthread-1.dll" "$stage/"
# Qt's own Hebrew texts (the files are the same on every system).
install -m 644 /usr/share/qt6/translations/qtbase_he.qm "$stage/translations/"
# Qt finds its plugins and translations beside the program.
printf '[Paths]\nPrefix = .\n' >"$stage/qt.conf"
find "$stage" -name '*.exe' -o -name '*.dll' | xargs $host-strip --strip-unneeded

rm -f "$build"/calculator-*.zip "$build"/calculator-*-setup.exe
zip_name=calculator-$version.zip
(cd "$build" && rm -rf zip && mkdir zip && cp -r Calculator zip/Calculator && cd zip && zip -qr9 "../$zip_name" Calculator && cd .. && rm -rf zip)
makensis -V1 -DSTAGE="$PWD/$stage" -DVERSION="$version" -DOUTFILE="$PWD/$build/calculator-$version-setup.exe" \
  resources/windows/installer.nsi >&2

say "$(du -sh "$stage" | cut -f1) installed; $(du -h "$build/$zip_name" | cut -f1) zip; $(du -h "$build/calculator-$version-setup.exe" | cut -f1) installer"
echo "$PWD/$build"
