#!/usr/bin/env bash
# The page: builds ui/dist, then runs the unit tests of its plain modules under
# node (which loads the page's .jsx modules through test/support/jsx-hooks.js)
# and the page tests in Debian's Chromium headless shell (the full browser for
# calls) against a fake native shell, served from 127.0.0.1 only. Screenshots
# of the main window land in ui/test-output/ for review.
set -euo pipefail
cd "$(dirname "$0")/../../ui"

for exe in /usr/bin/chromium /usr/bin/chromium-headless-shell; do
  if [[ ! -x $exe ]]; then
    echo "50-ui: $exe is missing (scripts/packages/ui.txt lists it)" >&2
    exit 1
  fi
done
if [[ ! -d node_modules ]]; then
  npm ci --no-audit --no-fund
fi

../scripts/build-page.sh
# In a private network namespace like every process-level test: the page
# server and Chromium talk over loopback only.
../scripts/with-test-env.sh node --import ./test/support/jsx-hooks.js --test --test-concurrency=4 test/unit/ test/page/
