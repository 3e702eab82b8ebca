#!/usr/bin/env bash
# The desktop launcher returns with its output closed even when the command leaves a process
# behind that holds it (as a service the session bus starts late does): a reader of that output,
# ctest among them, would otherwise wait on it until its own time-out.
# Usage: launcher_leaves_nothing.sh path/to/run-under-xvfb.sh
set -uo pipefail
launcher=$1

# The bound only turns a hang into a failure with a message.
output=$(timeout 60 bash -c '"$0" bash -c "sleep 600 & echo started" | cat' "$launcher")
status=$?
if [ "$status" -ne 0 ]; then
  echo "the launcher's output was still open after it returned (status $status)" >&2
  exit 1
fi
if [ "$output" != "started" ]; then
  echo "unexpected output: $output" >&2
  exit 1
fi
