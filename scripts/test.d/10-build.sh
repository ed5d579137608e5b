#!/usr/bin/env bash
# The main build, through the path `make run` takes (scripts/build.sh build,
# the same options): the windowed program, the device harness, the test
# relay, the tools, the benchmarks and the C++ unit and in-process tests,
# with warnings as errors under CI; then every test registered there: the
# unit tests on the program's own compile (g++, -O2) and the Qt shell's
# tests. The unit tests run again under the sanitizers (20-unit.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build
scripts/with-test-env.sh ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300
