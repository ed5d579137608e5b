#!/usr/bin/env bash
# Runs a command inside a private network namespace (loopback only) with its
# own X display, so tests can neither reach nor disturb anything outside.
# Root makes the namespaces itself; any other user gets them inside a user
# namespace of its own, where the command runs with user id 0
# (scripts/as-ns-root.sh).
# Usage: with-test-env.sh COMMAND [ARGS...]
set -euo pipefail
if [[ "${QF_IN_TEST_ENV:-}" != 1 ]]; then
  exec "$(dirname "$0")/as-ns-root.sh" -n -m -- env QF_IN_TEST_ENV=1 "$0" "$@"
fi
ip link set lo up
# X servers listen on an abstract socket, which is private to the network
# namespace, and on a file in /tmp/.X11-unix, which is not: two environments
# can each start display :0, and a client that connects through the file
# (python-xlib does) may reach the other environment's server. The folder is
# made private to this environment's mount namespace.
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix

xvfb=
runtime_dir=$(mktemp -d)
xvfb_log=$(mktemp)
cleanup() {
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$runtime_dir" "$xvfb_log"
}
trap cleanup EXIT

# Starts Xvfb on display :$1. Succeeds once that server is ours (its lock
# file names our process) and a client has talked to it; fails when the
# number is taken or the server dies or stays silent for 10 s.
start_xvfb() {
  local n=$1
  # A lock file or socket means another server has (or had) this number.
  [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && return 1
  Xvfb ":$n" -nolisten tcp -noreset -screen 0 1280x800x24 >"$xvfb_log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    if ! kill -0 "$xvfb" 2>/dev/null; then
      wait "$xvfb" 2>/dev/null || true
      xvfb=
      return 1
    fi
    # Another server may have won the number meanwhile: ours is the one
    # whose process the lock file names.
    if [[ -S /tmp/.X11-unix/X$n && "$(tr -d ' \n' </tmp/.X$n-lock 2>/dev/null)" == "$xvfb" ]] &&
       DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  xvfb=
  return 1
}

display=
tried=()
first=$((100 + RANDOM % 800))
for i in $(seq 0 19); do
  n=$((100 + (first - 100 + i * 37) % 800))
  tried+=(":$n")
  if start_xvfb "$n"; then
    display=:$n
    break
  fi
done
if [[ -z $display ]]; then
  echo "with-test-env: no X server could be started (tried displays ${tried[*]})" >&2
  [[ -s $xvfb_log ]] && sed 's/^/  Xvfb: /' "$xvfb_log" >&2
  exit 1
fi

export DISPLAY=$display
export XDG_RUNTIME_DIR=$runtime_dir
"$@"
