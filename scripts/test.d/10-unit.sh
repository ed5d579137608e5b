#!/usr/bin/env bash
# C++ unit and in-process tests of the main build.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build
scripts/with-test-env.sh ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300
