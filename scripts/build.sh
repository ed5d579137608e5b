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
#
# That compiler is g++ (and gcc), whatever CXX and CC say, so build/ is
# steered back to it rather than refused: a CXX=clang++ in the environment is
# a shell's habit more often than a request about this tree, and refusing it
# would stop `make run` and `make test` for nothing the user can learn from;
# the trees that want clang name it themselves (scripts/build-sanitized.sh).
# A first configure is given g++ and gcc. A tree configured earlier with
# another compiler (CXX=clang++ back then, or /usr/bin/c++ pointed elsewhere
# since) is made again from scratch, as build-sanitized.sh does with its
# own; the compiler is not named at every call, as a change of name alone
# (/usr/bin/c++ to /usr/bin/g++) would make CMake drop the cache of every
# tree already on g++. A compiler named on this command line for build/ is
# the one thing refused: that is a request, which another directory serves.
first_options=()
if [[ $dir == build ]]; then
  for option in "${options[@]}"; do
    if [[ $option =~ ^-DCMAKE_(C|CXX)_COMPILER(:[A-Z]+)?=(.*)$ ]]; then
      echo "build.sh: build/ is built by g++, the program's compiler; build with ${BASH_REMATCH[3]} in another" \
        "directory (scripts/build.sh build-other $option)" >&2
      exit 2
    fi
  done
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_UNIT_TESTS=ON -DQF_BUILD_APP=ON -DQF_BUILD_BENCH=ON
    -DQF_SANITIZE=OFF -DQF_FUZZ=OFF "${options[@]}")
  first_options=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc)
  if [[ -f build/CMakeCache.txt ]]; then
    for language in CXX C; do
      compiler=$(sed -n "s/^CMAKE_${language}_COMPILER:[A-Z]*=//p" build/CMakeCache.txt)
      [[ -n $compiler ]] || continue
      # GCC defines __GNUC__; so does clang, which also defines __clang__.
      source_kind=c++
      [[ $language == C ]] && source_kind=c
      macros=$("$compiler" -dM -E -x "$source_kind" /dev/null 2>/dev/null || true)
      if [[ $macros != *"#define __GNUC__ "* || $macros == *"#define __clang__ "* ]]; then
        found=$("$compiler" --version 2>/dev/null | head -n 1 || true)
        echo "build.sh: build/ was configured with $compiler (${found:-not found}), not g++ and gcc;" \
          "configuring it again from scratch with g++ and gcc" >&2
        rm -rf build
        break
      fi
    done
  fi
fi

scripts/build-page.sh

if [[ ! -f $dir/build.ninja ]]; then
  werror=OFF
  [[ "${CI:-}" == "true" ]] && werror=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_WERROR=$werror "${first_options[@]}" "${options[@]}"
elif [[ ${#options[@]} -gt 0 || ${#targets[@]} -gt 0 ]]; then
  cmake -S . -B "$dir" "${options[@]}" >/dev/null
fi
if [[ ${#targets[@]} -gt 0 ]]; then
  cmake --build "$dir" --target "${targets[@]}"
else
  cmake --build "$dir" --parallel "$(nproc)"
fi
