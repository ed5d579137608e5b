#!/usr/bin/env bash
# Process-level checks of the device harness (tests/support/device_harness):
# devices start in temporary folders, answer commands, report events, run
# side by side and stop cleanly. Runs the normal build and, when it exists,
# the sanitizer build, where a leak or a thread left running fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build -- qf_device_harness
scripts/with-test-env.sh timeout 120 /usr/bin/python3 tests/support/device_harness/harness_check.py \
  build/qf_device_harness
if [[ -f build-asan/build.ninja ]]; then
  scripts/build-sanitized.sh -- qf_device_harness
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  scripts/with-test-env.sh timeout 180 /usr/bin/python3 tests/support/device_harness/harness_check.py \
    build-asan/qf_device_harness --slow
fi
