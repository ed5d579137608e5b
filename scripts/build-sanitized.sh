#!/usr/bin/env bash
# Builds the sanitizer tree, build-asan: clang 16 with AddressSanitizer and
# UndefinedBehaviorSanitizer, holding the unit and in-process tests, the
# device harness and the libFuzzer targets (one compile of the code for all
# three). A tree configured earlier with another compiler is made again.
# Usage: build-sanitized.sh [-- TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -f build-asan/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
exec scripts/build.sh build-asan -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DQF_SANITIZE=ON \
  -DQF_FUZZ=ON -DQF_BUILD_APP=OFF -DQF_BUILD_BENCH=OFF "$@"
