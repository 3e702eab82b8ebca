#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running Tolvi needs; with --tests, also what
# its tests and benchmarks need (test programs such as clipboard managers are never installed for
# a plain run: some start themselves at every login). Safe to run again; needs root (or sudo).
set -euo pipefail

# --list prints the packages, one a line, and installs nothing.
tests=false
list=false
for arg in "$@"; do
  case "$arg" in
    --tests) tests=true ;;
    --list) list=true ;;
    *)
      echo "usage: scripts/install-deps.sh [--tests] [--list]" >&2
      exit 2
      ;;
  esac
done

packages=(
  # toolchain
  build-essential
  cmake
  ninja-build
  pkg-config
  git
  mold
  # libraries the program links
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  libsoup-3.0-dev
  glib-networking
  libsodium-dev
  nlohmann-json3-dev
  libfmt-dev
  libasio-dev
  libsecret-1-dev
  libbrotli-dev
  libasound2-dev
  libx11-dev
  libxi-dev
  libxtst-dev
  libxrandr-dev
  libxss-dev
  libxdamage-dev
  libx11-xcb-dev
  libxcb-res0-dev
  libegl-dev
  libxcb1-dev
  libpng-dev
  libarchive-dev
  libdbus-1-dev
  libdbusmenu-glib-dev
  ca-certificates
  # programs the program runs
  xdg-utils
  xdotool
)

test_packages=(
  googletest
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  # the tests watch who takes the clipboard
  libxfixes-dev
  openssl
  minisign
  xvfb
  xauth
  x11-utils
  xclip
  xterm
  sakura
  x11-xkb-utils
  trayer
  dbus
  dbus-x11
  gnome-keyring
  libsecret-tools
  desktop-file-utils
  imagemagick
  python3
  # a Tk window (it reads the clipboard at CurrentTime and does not answer pings)
  python3-tk
  # clipboard managers: one that polls and serves what it read, one that keeps a history, one
  # that takes the clipboard of programs that end
  parcellite
  copyq
  xfce4-clipman
  # a desktop around the transparent windows: a compositing manager and a window manager
  xcompmgr
  openbox
  # a window manager that names no window in front
  twm
  # a Wayland desktop: GNOME's compositor run headless, with Xwayland, and a Wayland clipboard reader
  mutter
  xwayland
  wl-clipboard
  # weston, the other Wayland compositor that runs X11 programs through Xwayland
  weston
  # the applications people type into, each reading the clipboard its own way
  chromium
  firefox-esr
  emacs-gtk
  vim-gtk3
  nodejs
  # a machine loaded beyond its processors, for the paste tests in a browser
  stress-ng
)

if $tests; then packages+=("${test_packages[@]}"); fi
if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
