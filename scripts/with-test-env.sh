#!/usr/bin/env bash
# Runs a command inside a private network namespace (loopback only) with its
# own X display, so tests can neither reach nor disturb anything outside.
# Usage: with-test-env.sh COMMAND [ARGS...]
set -euo pipefail
if [[ "${QF_IN_TEST_ENV:-}" != 1 ]]; then
  exec unshare -n env QF_IN_TEST_ENV=1 "$0" "$@"
fi
ip link set lo up
display=:$((90 + RANDOM % 400))
Xvfb "$display" -nolisten tcp -noreset -screen 0 1280x800x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done
export DISPLAY=$display
export XDG_RUNTIME_DIR=$(mktemp -d)
"$@"
