#!/usr/bin/env bash
# Builds the test variant with a sanitizer into a folder of its own and runs the tests under it.
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/):
#                              unit, service, alsa, keyring and desktop labels
#   scripts/sanitize.sh tsan   ThreadSanitizer (build-tsan/): unit, service and alsa labels
#   scripts/sanitize.sh leaks  LeakSanitizer over the unit and service labels (build-asan/)
# Further arguments go to ctest (e.g. -L unit, -R Deadline). JOBS sets the parallel build and test
# jobs (default: the number of processors). Every report lands in <build>/sanitizer-logs/; the run
# fails when a test fails or any report was written.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case "$mode" in
  asan | leaks)
    build="$root/build-asan"
    flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
    labels='^(unit|service|alsa|keyring|desktop)$'
    [ "$mode" = leaks ] && labels='^(unit|service)$'
    ;;
  tsan)
    build="$root/build-tsan"
    flags="-fsanitize=thread"
    labels='^(unit|service|alsa)$'
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan|leaks [ctest arguments]" >&2
    exit 2
    ;;
esac
shift
jobs=${JOBS:-$(nproc)}
supp="$root/scripts/sanitizers"
logs="$build/sanitizer-logs"

"$root/scripts/install-deps.sh" --tests

# Build-time tools run sanitized too; their leaks are not what a pass looks at.
export ASAN_OPTIONS="detect_leaks=0"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DTOLVI_TEST_HOOKS=ON -DCMAKE_BUILD_TYPE=None "${launcher[@]}" \
  "-DCMAKE_C_FLAGS=$flags -O1 -g" "-DCMAKE_CXX_FLAGS=$flags -O1 -g" \
  "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$flags" >/dev/null
cmake --build "$build" -j "$jobs"

rm -rf "$logs"
mkdir -p "$logs"
# ASan, LSan and TSan write each process's reports to a file of its own in $logs, named after the
# program and its process id; UBSan writes to the test's output, which ctest keeps in
# Testing/Temporary/LastTest.log. The stacks are written raw and named afterwards (reports.py):
# naming them in the process takes seconds for a program this size, and a process that ends
# meanwhile from another thread (the program and the test programs leave with _Exit) cut its
# report short after its first lines.
case "$mode" in
  asan | leaks)
    leaks="detect_leaks=0"
    # GCC 12's runtime reads the bounds of dynamically loaded modules' thread-local blocks wrongly
    # under glibc 2.36, and the leak check's tracer crashes on them ("Tracer caught signal 11" in
    # ScanRangeForPointers). Those blocks are heap blocks reachable from each thread's own
    # thread-local area, which the check scans anyway: it need not follow them on its own.
    [ "$mode" = leaks ] && leaks="detect_leaks=1:intercept_tls_get_addr=0"
    export ASAN_OPTIONS="halt_on_error=1:$leaks:symbolize=0:log_exe_name=1:log_path=$logs/$mode"
    # The leak check reads its suppressions from LSAN_OPTIONS; given in ASAN_OPTIONS, a `leak:`
    # line would be AddressSanitizer's, which refuses it and stops every process at its start.
    [ "$mode" = leaks ] && export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
    ;;
  tsan)
    # Every race of a run is reported, not only the first of each process.
    # tsan.supp is read by reports.py below, not by ThreadSanitizer itself. The longest history
    # keeps the earlier access of a race restorable.
    export TSAN_OPTIONS="halt_on_error=0:history_size=7:second_deadlock_stack=1:symbolize=0:log_exe_name=1:log_path=$logs/tsan"
    ;;
esac

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" -L "$labels" "$@") || status=$?

libraries=()
[ "$mode" = tsan ] && libraries=("$supp/tsan.supp")
/usr/bin/python3 "$supp/reports.py" "$logs" "$build/Testing/Temporary/LastTest.log" \
  "${libraries[@]}" || status=1
exit "$status"
