#!/usr/bin/env bash
# Installs what is needed, builds the test variant and runs every test.
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L unit]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --tests
build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DTOLVI_TEST_HOOKS=ON -DTOLVI_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
/usr/bin/python3 "$root/scripts/check-layout.py"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
