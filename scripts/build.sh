#!/usr/bin/env bash
# Builds the page (ui/dist, which the executable embeds) when its sources
# changed, then configures (once) and builds one C++ build tree: all of it,
# or only the targets named after "--". Warnings fail the build under CI
# unless the options say otherwise. An existing tree takes the options given
# again and re-reads its build files (the rest of its cache kept), so targets
# whose sources appeared since it was configured are known.
# Usage: build.sh DIR [cmake options...] [-- TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
options=()
while [[ $# -gt 0 && $1 != -- ]]; do options+=("$1"); shift; done
[[ ${1:-} == -- ]] && shift
targets=("$@")

# The main tree, build/, holds the program `make run` starts and everything
# the tests run against it: its unit tests, the device harness, the test
# relay, the benchmarks. Every command that builds it (make run, make build,
# make test and each test suite) comes through here and gets these options,
# at every call: whichever command runs first, and whatever an older
# checkout left in the tree's cache, build/ is configured the same way, so
# the tests run the very code users run, compiled by the same compiler.
if [[ $dir == build ]]; then
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_UNIT_TESTS=ON -DQF_BUILD_APP=ON -DQF_BUILD_BENCH=ON
    -DQF_SANITIZE=OFF -DQF_FUZZ=OFF "${options[@]}")
fi

scripts/build-page.sh

if [[ ! -f $dir/build.ninja ]]; then
  werror=OFF
  [[ "${CI:-}" == "true" ]] && werror=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_WERROR=$werror "${options[@]}"
elif [[ ${#options[@]} -gt 0 || ${#targets[@]} -gt 0 ]]; then
  cmake -S . -B "$dir" "${options[@]}" >/dev/null
fi
if [[ ${#targets[@]} -gt 0 ]]; then
  cmake --build "$dir" --target "${targets[@]}"
else
  cmake --build "$dir" --parallel "$(nproc)"
fi
