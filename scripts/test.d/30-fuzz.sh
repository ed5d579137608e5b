#!/usr/bin/env bash
# A short libFuzzer run of every reader of untrusted bytes (fuzz/): a few
# seconds per target, one per core at a time, from the committed seeds.
# `make fuzz` runs the same targets for longer.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec scripts/fuzz.sh "${QF_FUZZ_SECONDS:-8}" "$(nproc)"
