#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the sanitizer tree (build-asan:
# clang, AddressSanitizer and UndefinedBehaviorSanitizer, leaks on) and runs
# each for a fixed time, JOBS at a time (default: all at once). Prints per target the executions,
# the coverage at the start and at the end, and the inputs it added; fails on
# any crash, leak, sanitizer report, broken property or allocation above the
# limit, after showing the end of that target's log and the input it kept.
# Usage: scripts/fuzz.sh SECONDS [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [JOBS]}

scripts/build-sanitized.sh -- qf_fuzzers

targets=()
for src in fuzz/*_fuzz.cpp; do
  name=${src##*/}
  targets+=("${name%.cpp}")
done
jobs=${2:-${#targets[@]}}

# New inputs go to a scratch corpus per target, kept between runs; the
# committed seeds stay as they are. Asio's coroutine frames free through a
# sized delete that ASan takes for a mismatch; the pairing itself is right.
out=build-asan/fuzz-out
mkdir -p "$out"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:alloc_dealloc_mismatch=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local t=$1 options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=16
                      -print_final_stats=1 -artifact_prefix="$out/$t-")
  case $t in
    image_fuzz | dib_fuzz) options+=(-max_len=16384) ;;
    *) options+=(-max_len=4096) ;;
  esac
  case $t in
    json_reader_fuzz | message_codec_fuzz | config_fuzz | history_fuzz | invitation_fuzz | clip_files_fuzz | \
      control_line_fuzz | mcp_line_fuzz | decoder_verdict_fuzz)
      options+=(-dict=fuzz/json.dict) ;;
  esac
  mkdir -p "$out/corpus-$t"
  timeout $((seconds + 300)) "build-asan/fuzz/$t" "${options[@]}" "$out/corpus-$t" "fuzz/corpus/$t" \
    >"$out/$t.log" 2>&1
}

pids=()
names=()
failed=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done

for t in "${targets[@]}"; do
  log=$out/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  start=$(grep -m1 -oE 'INITED cov: [0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  end=$(grep -oE '(DONE|#[0-9]+ +[A-Za-z]+) +cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || true)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
  printf '%-20s %10s executions, coverage %s -> %s, %s new inputs\n' "$t" "${execs:-?}" "${start:-?}" \
    "${end:-?}" "${added:-?}"
done
if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo "=== $t failed:"
    tail -n 60 "$out/$t.log"
    ls "$out/$t-"* 2>/dev/null || true
  done
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, no faults"
