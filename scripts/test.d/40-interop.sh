#!/usr/bin/env bash
# Our SPAKE2 pairing against an independent implementation (Debian's
# python3-spake2), in both roles.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ ! -f build/build.ninja ]]; then
  werror=OFF
  [[ "${CI:-}" == "true" ]] && werror=ON
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_WERROR=$werror
else
  # Re-read the build files (cache kept): the driver target exists only when
  # its source did at configure time.
  cmake -S . -B build >/dev/null
fi
cmake --build build --target qf_spake2_tool
timeout 120 /usr/bin/python3 tests/interop/spake2_interop.py build/qf_spake2_tool
