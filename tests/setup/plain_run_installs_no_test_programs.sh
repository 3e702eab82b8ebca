#!/usr/bin/env bash
# What a plain run installs on the user's machine: the program's own needs, and nothing of the
# tests'. A package that brings a login autostart entry (a clipboard manager) would start for
# every user of the machine.
set -euo pipefail
deps="$(dirname "$0")/../../scripts/install-deps.sh"
run=$("$deps" --list)
all=$("$deps" --tests --list)
fail=0
for p in $run; do
  if dpkg -L "$p" 2>/dev/null | grep -q '^/etc/xdg/autostart/.'; then
    echo "a plain run installs $p, which starts at every login"
    fail=1
  fi
done
for p in parcellite copyq xvfb googletest; do
  if grep -qx "$p" <<<"$run"; then
    echo "a plain run installs the test program $p"
    fail=1
  fi
  grep -qx "$p" <<<"$all" || { echo "the test set-up does not install $p"; fail=1; }
done
for p in libgtk-3-dev libwebkit2gtk-4.1-dev xdotool; do
  grep -qx "$p" <<<"$run" || { echo "a plain run does not install $p"; fail=1; }
done
[ "$fail" = 0 ] && echo "the plain run's packages are the program's own"
exit "$fail"
