#!/usr/bin/env bash
# The C++ unit and in-process tests, built with AddressSanitizer and
# UndefinedBehaviorSanitizer: a leak, a use after free or undefined behaviour
# fails the test that caused it.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-sanitized.sh
# Asio gives coroutine frames their own allocator, which frees through a
# sized delete that ASan takes for a mismatch; the pairing itself is right.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:alloc_dealloc_mismatch=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/with-test-env.sh ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 600
