#!/usr/bin/env bash
# Cross-builds the Qt-free libraries and their tests for 64-bit Windows in a
# build folder of their own (build-windows), with the cached MinGW-w64
# libraries and toolchain file of scripts/windows-toolchain.sh and warnings as
# errors, and runs the tests under Wine: in a Wine folder made anew for each
# run inside the build folder, with no display.
#
#   scripts/windows-test.sh             builds the cache first when missing
#                                       (about 25 minutes, once per machine)
#   scripts/windows-test.sh --if-ready  runs only when the cache is ready;
#                                       otherwise says in one line that the
#                                       tests were skipped, and succeeds
#
# WINDOWS_BUILD_DIR chooses the build folder, JOBS the compile jobs and
# CTEST_JOBS the tests run at once.
set -euo pipefail

cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
toolchain=scripts/windows-toolchain.sh
build=${WINDOWS_BUILD_DIR:-build-windows}

if [ "${1:-}" = --if-ready ]; then
  # The cache is named after the toolchain script's own hash, as that script
  # names it.
  key=$(sha256sum "$(readlink -f "$toolchain")" | cut -c1-16)
  if [ ! -f "${CALCVAULT_WINDOWS_CACHE:-/var/cache/calcvault-windows}/$key/ready" ]; then
    echo "Windows tests skipped: the Windows libraries are not built (scripts/windows-toolchain.sh builds them, about 25 minutes)"
    exit 0
  fi
fi

prefix=$(bash "$toolchain")
cache=$(dirname "$prefix")

bash scripts/windows-configure.sh "$build" "$cache/mingw-toolchain.cmake" \
  -DCALCVAULT_BUILD_GUI=OFF -DCALCVAULT_WERROR=ON
cmake --build "$build" -j "${JOBS:-$(nproc)}"

# A fresh Wine folder, set up before the tests start so that they do not race
# to make it; its server stays up for the whole run and is ended with it.
# Wine's own background programs are started once before the tests, with
# their output in the log: started by a test, they would keep its output open
# and CTest would wait for it to close.
export WINEPREFIX=$PWD/$build/wine
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
if ! wine wineboot --init >"$build/wine-init.log" 2>&1; then
  echo "windows-test: Wine could not set up $WINEPREFIX; see $build/wine-init.log" >&2
  exit 1
fi
wineserver -w
# Windows without a display: Wine's null display driver (the session's
# messages go to windows the program never shows).
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$build/wine-init.log" 2>&1
# A name with a leading dot is an ordinary one, as on Windows: Wine would
# otherwise report every such file and folder as hidden.
wine reg add 'HKCU\Software\Wine' /v ShowDotFiles /d Y /f >>"$build/wine-init.log" 2>&1
wineserver -w
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit >>"$build/wine-init.log" 2>&1

(cd "$build" && ctest --output-on-failure -j "${CTEST_JOBS:-2}" --timeout 600)

# A vault made by the Windows build opens in the Linux build: the Windows
# tests write one, the Linux build's tests read it.
linux_build=${LINUX_BUILD_DIR:-build}
handoff=$PWD/$build/vault-from-windows
rm -rf "$handoff"
CALCVAULT_WRITE_VAULT=$handoff wine "$build/tests/vault/across_systems_tests.exe" \
  --gtest_filter='VaultAcrossSystems.WriteOrReadAVaultForTheOtherSystem' >"$build/handoff-write.log" 2>&1 || {
  echo "windows-test: the Windows build could not write a vault; see $build/handoff-write.log" >&2
  exit 1
}
if [ ! -f "$linux_build/build.ninja" ]; then
  cmake -S . -B "$linux_build" -G Ninja >/dev/null
fi
cmake --build "$linux_build" --target across_systems_tests >/dev/null
if CALCVAULT_READ_VAULT=$handoff "$linux_build/tests/vault/across_systems_tests" \
    --gtest_filter='VaultAcrossSystems.WriteOrReadAVaultForTheOtherSystem' >"$build/handoff-read.log" 2>&1; then
  echo "A vault made by the Windows build opens in the Linux build."
else
  echo "windows-test: the Linux build could not read the vault the Windows build made; see $build/handoff-read.log" >&2
  exit 1
fi

# With Qt for Windows built (scripts/windows-qt.sh, which `make windows`
# runs): the session's tests, under Qt Core without a display, in a build of
# their own with Qt's DLLs on Wine's search path.
qt=$(bash scripts/windows-qt.sh --if-ready)
if [ -z "$qt" ]; then
  echo "Windows tests of the session skipped: Qt for Windows is not built (make windows builds it)"
  exit 0
fi
gui_build=${WINDOWS_GUI_BUILD_DIR:-build-windows-gui}
bash scripts/windows-configure.sh "$gui_build" "$qt/qt-toolchain.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$cache/wine-run" -DCALCVAULT_WERROR=ON
cmake --build "$gui_build" -j "${JOBS:-$(nproc)}" --target session_tests sealed_device_tests
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
WINEPATH="$(winepath -w "$qt/prefix/bin");$(winepath -w "$gcc_dir");$(winepath -w /usr/x86_64-w64-mingw32/lib)"
export WINEPATH
(cd "$gui_build/tests/session" && ctest --output-on-failure -j "${CTEST_JOBS:-2}" --timeout 600)

# The GUI on the windows platform plugin, under Wine on a virtual display:
# every window's Hebrew captions, the boxes' buttons, the choosers (which
# leave nothing in Qt's shared record, the registry there), the vault face's
# panes, the gallery's thumbnails, and the window around a lock nobody
# answers. A test program that ends without its summary (a crash) fails. Qt
# finds its plugins and Hebrew translations through a qt.conf beside the
# test; Wine draws text through Qt's FreeType engine (its GDI leaves line
# edits blank).
gui_tests=(test_hebrew test_vault_browser test_gallery unattended_lock_tests)
cmake --build "$gui_build" -j "${JOBS:-$(nproc)}" --target "${gui_tests[@]}"
runtime=$PWD/$gui_build/qt-runtime
rm -rf "$runtime"
mkdir -p "$runtime/translations"
ln -s "$qt/prefix/plugins" "$runtime/plugins"
cp /usr/share/qt6/translations/qtbase_he.qm "$runtime/translations/"
printf '[Paths]\nPrefix = %s\n' "$(winepath -w "$runtime" | tr '\\' /)" >"$gui_build/tests/gui/qt.conf"
export WINEPREFIX=$PWD/$gui_build/wine-gui
rm -rf "$WINEPREFIX"
exec 8< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null)
xvfb_pid=$!
read -r -u 8 display_number
trap 'wineserver -k 2>/dev/null || true; kill $xvfb_pid 2>/dev/null || true' EXIT
(
  export DISPLAY=:$display_number QT_QPA_PLATFORM=windows:fontengine=freetype
  wine wineboot --init >"$gui_build/gui-tests.log" 2>&1
  wineserver -w
  for t in "${gui_tests[@]}"; do
    log=$gui_build/gui-$t.log
    if ! timeout 600 wine "$gui_build/tests/gui/$t.exe" >"$log" 2>&1 ||
      ! grep -q '^\[  PASSED  \]' "$log" || grep -q '^\[  FAILED  \]' "$log"; then
      grep -E '^\[  FAILED  \]|Failure|Which is' "$log" | head -n 40 >&2
      echo "windows-test: $t failed under Wine; see $log" >&2
      exit 1
    fi
  done
  wineserver -k 2>/dev/null || true
)
echo "The GUI's tests pass under Wine (the Hebrew captions, the vault face, the gallery, the lock nobody answers): $(for t in "${gui_tests[@]}"; do cat "$gui_build/gui-$t.log"; done | grep -c '^\[       OK \]') cases."
kill $xvfb_pid 2>/dev/null || true

# The installer, as a person would use it, in a Wine folder of its own
# without a display: it installs silently into Program Files with its
# Start-menu entry, the installed program starts and makes its folder in the
# user's profile, and the silent uninstaller removes the program, its entry
# and its uninstall key and leaves the user's folder.
app_build=$(JOBS=${JOBS:-$(nproc)} bash scripts/windows-build.sh)
setup=$(ls "$app_build"/calculator-*-setup.exe)
export WINEPREFIX=$PWD/$gui_build/wine-installer
unset WINEPATH
rm -rf "$WINEPREFIX"
wine wineboot --init >"$gui_build/installer.log" 2>&1
wineserver -w
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$gui_build/installer.log" 2>&1
fail() {
  echo "windows-test: the installer: $*; see $gui_build/installer.log" >&2
  exit 1
}
drive=$WINEPREFIX/drive_c
installed="$drive/Program Files/Calculator"
entry="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Calculator.lnk"
profile=$(ls -d "$drive"/users/*/ | grep -v '/Public/$' | head -n 1)
wine "$setup" /S >>"$gui_build/installer.log" 2>&1 || fail "the silent installation failed"
[ -f "$installed/calculator.exe" ] || fail "no calculator.exe in Program Files"
[ -f "$entry" ] || fail "no Start-menu entry \"Calculator\""
timeout 60 wine "C:\\Program Files\\Calculator\\calculator.exe" >>"$gui_build/installer.log" 2>&1 &
for _ in $(seq 1 40); do
  [ -f "$profile/.calc_vault_data/instance.lock" ] && break
  sleep 1
done
[ -d "$profile/.calc_vault_data" ] || fail "the installed program did not start"
wine taskkill /f /im calculator.exe >>"$gui_build/installer.log" 2>&1 || true
wait || true
wine "C:\\Program Files\\Calculator\\uninstall.exe" /S >>"$gui_build/installer.log" 2>&1 || fail "the silent uninstallation failed"
# The uninstaller works from a copy of itself and returns at once.
for _ in $(seq 1 60); do
  [ -e "$installed" ] || break
  sleep 1
done
[ ! -e "$installed" ] || fail "the program's folder is still there after uninstalling"
[ ! -e "$entry" ] || fail "the Start-menu entry is still there after uninstalling"
! wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Calculator' >>"$gui_build/installer.log" 2>&1 ||
  fail "the uninstall key is still there after uninstalling"
[ -d "$profile/.calc_vault_data" ] || fail "uninstalling removed the user's folder"
wineserver -k 2>/dev/null || true
echo "The installer installs silently under Wine, the installed program starts, and the uninstaller removes it and leaves the user's folder."

# The program as a person uses it, under Wine on a virtual display: the
# first run's passcode, a file added through the chooser, the lock, the
# unlock, the whole vault extracted, the window closed. A failure leaves a
# picture of the screen in the build folder.
pictures=$PWD/$gui_build/e2e-pictures
rm -rf "$pictures"
if ! timeout 600 /usr/bin/python3 tests/e2e/windows_program.py "$app_build/Calculator" "$pictures" \
    >"$gui_build/e2e.log" 2>&1; then
  cat "$gui_build/e2e.log" >&2
  echo "windows-test: the program failed under Wine; see $gui_build/e2e.log and $pictures" >&2
  exit 1
fi
echo "The program works under Wine as a person uses it: first run, a file added, lock, unlock, extraction, close."
