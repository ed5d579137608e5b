#!/usr/bin/env bash
# C++ unit and in-process tests of the main build.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build
# A test that fails is run once more: a few X11 and timing tests can miss
# their deadline on a machine loaded by parallel builds.
scripts/with-test-env.sh ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300 --repeat until-pass:2
