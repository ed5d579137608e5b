#!/usr/bin/env bash
# Builds the page (ui/dist, which the executable embeds) when its sources
# changed, then configures (once) and builds one C++ build tree.
# Usage: build.sh DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift

if [[ -f ui/package.json && -d ui/node_modules ]]; then
  stamp=ui/dist/index.html
  if [[ ! -f $stamp ]] || [[ -n $(find ui/src ui/public ui/index.html ui/vite.config.js ui/package-lock.json \
                                      -newer "$stamp" -print -quit 2>/dev/null) ]]; then
    (cd ui && npm run --silent build)
  fi
fi

if [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
cmake --build "$dir" --parallel "$(nproc)"
