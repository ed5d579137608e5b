#!/usr/bin/env bash
# The main build: the windowed program, the device harness, the test relay,
# the tools and the benchmarks, with warnings as errors under CI, and the Qt
# shell's tests, which need the windowed build. The other C++ tests are built
# and run once, under the sanitizers (20-unit.sh); their executables stay
# known here for suites that run one by name (70-mdns.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build -DQF_UNIT_TESTS=OFF
scripts/with-test-env.sh ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300
