#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Only packages that are missing are installed; nothing is fetched from
# anywhere but the system's own package archive.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libssl-dev libgmp-dev libmpfr-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libxcb1-dev
  # Qt's own Hebrew texts (the standard dialogs' buttons and captions).
  qt6-translations-l10n
  xvfb xauth xdotool python3 python3-xlib
  # Opening stored files: GLib's opener (gio) with its type database, and
  # xdg-open, which Qt hands files to where gio is missing.
  libglib2.0-bin shared-mime-info xdg-utils
  # What a desktop session has, so that the tests run where users run: a
  # session bus that D-Bus starts on request (dbus-x11's dbus-launch, which
  # GLib's opener calls where no bus is running) and the accessibility bus.
  dbus-x11 at-spi2-core
  # Stand-ins for logind and the screen savers on private buses, for the
  # tests of the screen lock and of sleep.
  python3-dbusmock
  # The package's checks: the validators of the desktop entry and the
  # metadata, the packing tools, and Debian's own package checker.
  desktop-file-utils appstream dpkg-dev file lintian
  fonts-dejavu-core fonts-noto-color-emoji
  # Naming a recovered file by its content's type.
  libmagic-dev libmagic-mgc
  # The built-in viewer and the gallery: the image plugins (WebP, TIFF, SVG
  # and more), PDF pages, sound and video with the GStreamer back end, and
  # inotify's tools for the tests that watch that nothing is written.
  qt6-image-formats-plugins libqt6svg6 qt6-pdf-dev qt6-multimedia-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good inotify-tools
)

# With --fuzz: what `make fuzz` needs besides (clang and its libFuzzer and
# sanitizer runtimes); the build and the tests do not need them.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "Missing packages (${missing[*]}) and neither root nor sudo is available." >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
