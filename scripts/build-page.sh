#!/usr/bin/env bash
# Builds the page (ui/dist, which the executable embeds and the page tests
# load) when its sources changed since the last build.
set -euo pipefail
cd "$(dirname "$0")/../ui"
[[ -f package.json && -d node_modules ]] || exit 0
stamp=dist/index.html
if [[ ! -f $stamp ]] || [[ -n $(find src public index.html vite.config.js package-lock.json \
                                    -newer "$stamp" -print -quit 2>/dev/null) ]]; then
  npm run --silent build
fi
