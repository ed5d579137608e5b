#!/usr/bin/env bash
# Runs every test suite: each script in scripts/test.d in name order.
# Every suite runs even when an earlier one failed; the exit code is non-zero
# when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
failed=()
for suite in scripts/test.d/*.sh; do
  echo "=== ${suite##*/}"
  start=$SECONDS
  if bash "$suite"; then
    echo "=== ${suite##*/}: ok ($((SECONDS - start)) s)"
  else
    echo "=== ${suite##*/}: FAILED ($((SECONDS - start)) s)"
    failed+=("${suite##*/}")
  fi
done
if ((${#failed[@]})); then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
