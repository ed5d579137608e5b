#!/usr/bin/env bash
# The coroutine shapes g++ 12 miscompiles (scripts/coroutine_shapes.py): the
# checker's own cases first, then every C++ source of the checkout.
set -euo pipefail
cd "$(dirname "$0")/../.."
/usr/bin/python3 scripts/coroutine_shapes.py --self-test
/usr/bin/python3 scripts/coroutine_shapes.py app core tests fuzz bench tools
