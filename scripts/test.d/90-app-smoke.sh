#!/usr/bin/env bash
# Smoke run of the real windowed program under Xvfb: page served, a command
# over the page's bridge, main hidden on close, a deep link from a second
# start, the pet switch, pages kept on their own origin, the control channel
# published in "control.json"; a screenshot of the main window is left in
# test-output/app-main.png for review. Then the desktop pet: on the floor and
# walking, clicks through its transparent parts and onto the pet, the floor
# strip cleaning a poop, the switch hiding and showing the same windows.
# Then two restarts in place, each new run holding what the first start held
# and nothing of the run before; and starts where no desktop session runs:
# the program's one-line refusals without a display and as root without the
# sandbox switch, and the script behind `make run` starting it there.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build -- quillfern
scripts/with-test-env.sh timeout 180 node --experimental-websocket --no-warnings tests/e2e/app_smoke.mjs \
  build/app/quillfern test-output
scripts/with-test-env.sh timeout 600 node --experimental-websocket --no-warnings tests/e2e/pet_smoke.mjs \
  build/app/quillfern test-output
scripts/with-test-env.sh timeout 300 node --experimental-websocket --no-warnings tests/e2e/restart_e2e.mjs \
  build/app/quillfern
scripts/with-test-env.sh timeout 300 node --no-warnings tests/e2e/headless_start_e2e.mjs build/app/quillfern
