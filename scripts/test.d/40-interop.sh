#!/usr/bin/env bash
# Our SPAKE2 pairing against an independent implementation (Debian's
# python3-spake2), in both roles.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build -- qf_spake2_tool
timeout 120 /usr/bin/python3 tests/interop/spake2_interop.py build/qf_spake2_tool
