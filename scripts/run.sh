#!/usr/bin/env bash
# Starts the built program, as `make run` does. In a desktop session as an
# ordinary user that is the program alone. With no display it runs under a
# virtual display (xvfb-run): its window cannot be seen there, but AI agents
# reach it through `quillfern --mcp`. As root the web view's sandbox cannot
# start, so this run turns it off, and says so.
# Usage: run.sh [PROGRAM ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."
program=./build/app/quillfern
if [[ ($UID == 0 || $EUID == 0) && -z ${QTWEBENGINE_DISABLE_SANDBOX+set} ]]; then
  echo "make run: running as root, where the web view's sandbox cannot start: it is off for this run" \
    "(QTWEBENGINE_DISABLE_SANDBOX=1); run make run as your own user to keep it" >&2
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "make run: no display, so Quillfern runs under a virtual display (xvfb-run) and its window will not be" \
    "visible; AI agents reach the running program through \`quillfern --mcp\`" >&2
  exec xvfb-run -a "$program" "$@"
fi
exec "$program" "$@"
