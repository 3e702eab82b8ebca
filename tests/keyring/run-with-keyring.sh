#!/usr/bin/env bash
# Runs a command on a session bus of its own with a fresh gnome-keyring whose login collection
# is unlocked with a non-empty password, under a temporary HOME and XDG folders and without a
# display (an unlock prompt would block under one).
# Usage: run-with-keyring.sh program [arguments...]
# The command sees TOLVI_TEST_KEYRING_PASSWORD (the password) in its environment.
set -euo pipefail

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvi-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

export HOME="$tmp/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export NO_AT_BRIDGE=1
export TOLVI_TEST_KEYRING_PASSWORD="tolvi-test-$$"

# The inner shell starts the keyring on the new bus, then becomes the command. The bus (and
# with it the keyring daemon) ends when the command does.
exec_inner='
  printf "%s" "$TOLVI_TEST_KEYRING_PASSWORD" |
    gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"
'
status=0
dbus-run-session -- bash -c "$exec_inner" run-with-keyring "$@" || status=$?
exit "$status"
