#!/usr/bin/env bash
# Installs the program for the current user, in the layout that keeps itself up to date:
#   ~/.local/share/Brov Dictation/versions/<version>/  the version's files (bin/, share/)
#   ~/.local/share/Brov Dictation/versions/current     a link to the version that starts
#   ~/.local/bin/brov-dictation                        a link to current/bin/brov-dictation
# The program installs newer signed releases into the same layout by itself.
# Usage: scripts/install.sh             builds build/ first, as scripts/run.sh does
#        scripts/install.sh BUILD_DIR   installs what that build holds, as it is
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
: "${HOME:?HOME is not set}"
if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
else
  "$root/scripts/install-deps.sh"
  build="$root/build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)"
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [ -z "$version" ]; then
  echo "install.sh: $build is not a configured build of the program" >&2
  exit 1
fi

versions="$HOME/.local/share/Brov Dictation/versions"
mkdir -p "$versions"
# A running copy installing an update holds this lock too: the two take turns. A lock file this
# user may only read (left read-only, or made by another user) takes the same lock; one this user
# may not even read stops every install, as the program says too.
lock="$versions/.lock"
if [ -e "$lock" ] && [ ! -w "$lock" ]; then
  if [ ! -r "$lock" ]; then
    echo "install.sh: the install lock $lock belongs to $(stat -c %U "$lock") and this user may" \
      "not open it; nothing installs until that file is removed" >&2
    exit 1
  fi
  exec 9<"$lock"
else
  exec 9>>"$lock"
fi
if ! flock -w 300 9; then
  echo "install.sh: a running copy has been installing an update for five minutes" >&2
  exit 1
fi
incoming=$(mktemp -d "$versions/.incoming-XXXXXX")
trap 'rm -rf "$incoming"' EXIT
cmake --install "$build" --prefix "$incoming" --strip >/dev/null
chmod 755 "$incoming"
if [ ! -x "$incoming/bin/brov-dictation" ]; then
  echo "install.sh: the build installed no bin/brov-dictation" >&2
  exit 1
fi

# The same version installed before makes way (a running copy keeps its files until it ends).
# A link or a file in its place goes by its name only: what a link points to stays.
if [ -d "$versions/$version" ] && [ ! -L "$versions/$version" ]; then
  aside=$(mktemp -d "$versions/.replaced-XXXXXX")
  mv -T "$versions/$version" "$aside"
elif [ -e "$versions/$version" ] || [ -L "$versions/$version" ]; then
  rm -f "$versions/$version"
fi
mv -T "$incoming" "$versions/$version"
before=$(readlink "$versions/current" 2>/dev/null || true)
ln -s "$version" "$versions/.current-$$"
mv -T "$versions/.current-$$" "$versions/current"

# The version before stays until the next install; older ones go.
semver='^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$'
for entry in "$versions"/* "$versions"/.replaced-*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name=$(basename "$entry")
  case "$name" in
    current | "$version" | "$before") continue ;;
  esac
  # A folder a running copy holds stays.
  if [[ $name =~ $semver || $name == .replaced-* ]]; then
    if [ -d "$entry" ] && [ ! -L "$entry" ]; then
      flock -n -x "$entry" rm -rf "$entry" || true
    else
      rm -rf "$entry"
    fi
  fi
done

mkdir -p "$HOME/.local/bin"
ln -sfn "$versions/current/bin/brov-dictation" "$HOME/.local/bin/brov-dictation"
echo "Tolvi $version is installed in $versions/$version."
case ":$PATH:" in
  *":$HOME/.local/bin:"*) echo "Start it with: brov-dictation" ;;
  *) echo "Start it with: $HOME/.local/bin/brov-dictation (add $HOME/.local/bin to PATH to type only brov-dictation)" ;;
esac
