#!/usr/bin/env bash
# Runs every test suite: each script in scripts/test.d in name order.
# Every suite runs even when an earlier one failed; the exit code is non-zero
# when any failed. Each suite's line gives its wall time and the CPU time
# (user + system) of everything it ran.
set -uo pipefail
cd "$(dirname "$0")/.."
# CPU seconds used so far by the processes this script has waited for (its
# own /proc entry: a subshell's `times` would not see them).
hz=$(getconf CLK_TCK)
cpu_seconds() {
  awk -v hz="$hz" '{ printf "%d", ($16 + $17) / hz }' "/proc/$$/stat"
}
# An ordinary user runs the process-level tests inside user namespaces: when
# the kernel forbids them, that is said once, before any build.
scripts/as-ns-root.sh --check || exit 1
failed=()
for suite in scripts/test.d/*.sh; do
  echo "=== ${suite##*/}"
  start=$SECONDS
  cpu_start=$(cpu_seconds)
  if bash "$suite"; then
    result=ok
  else
    result=FAILED
    failed+=("${suite##*/}")
  fi
  echo "=== ${suite##*/}: $result ($((SECONDS - start)) s, $(($(cpu_seconds) - cpu_start)) s CPU)"
done
echo "=== all suites: $SECONDS s, $(cpu_seconds) s CPU"
if ((${#failed[@]})); then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
