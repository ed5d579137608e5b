#!/usr/bin/env bash
# Fuzzes the JSON reader for a short, bounded time with libFuzzer (clang,
# AddressSanitizer + UndefinedBehaviorSanitizer). Fails on any crash, sanitizer
# report or broken property. Built directly with clang into fuzz/out/, apart
# from the main CMake build.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=fuzz/out
bin=$out/json_reader_fuzz
sources=(core/json/*.cpp fuzz/json_reader_fuzz.cpp)
mkdir -p "$out"

# Rebuild only when a source or header is newer than the binary.
# The sources compile in parallel: the build is most of this suite's time.
if [[ ! -x $bin ]] || [[ -n $(find core/json core/result.h fuzz/json_reader_fuzz.cpp -newer "$bin" -print -quit) ]]; then
  flags=(-std=c++20 -O1 -gline-tables-only -I. -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
         -fno-omit-frame-pointer)
  objects=()
  pids=()
  for src in "${sources[@]}"; do
    obj=$out/$(basename "${src%.cpp}").o
    objects+=("$obj")
    clang++ "${flags[@]}" -c "$src" -o "$obj" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  clang++ "${flags[@]}" "${objects[@]}" -o "$bin"
fi

# New inputs found go to a scratch corpus; the committed seeds stay as they are.
corpus=$out/corpus-json_reader
mkdir -p "$corpus"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
timeout 120 "$bin" -max_total_time="${QF_FUZZ_SECONDS:-20}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$corpus" fuzz/corpus/json_reader 2>"$out/json_reader.log" || {
  tail -n 60 "$out/json_reader.log"
  exit 1
}
grep -E "^(stat::number_of_executed_units|Done)" "$out/json_reader.log" || true
echo "json reader fuzz: no faults"
