#!/usr/bin/env bash
# The tool server as AI clients start it: `quillfern --mcp` fed raw lines
# (replies compared byte for byte), tool calls carried to a fake control
# server and to a device harness's control channel; then the official MCP
# client does the same. Last, what programs without the token can make the
# control channel hold: silent connections, connections that speak now and
# then, long and unfinished lines, and lines that are one long string.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build -- quillfern qf_device_harness
scripts/with-test-env.sh timeout 180 /usr/bin/python3 tests/e2e/mcp_e2e.py \
  build/app/quillfern build/qf_device_harness tests/app/mcp/tool_catalogue.json
# The official MCP client from npm (pinned in tests/e2e/mcp_sdk) against the
# same two programs.
[[ -d tests/e2e/mcp_sdk/node_modules ]] || (cd tests/e2e/mcp_sdk && npm ci --no-audit --no-fund)
scripts/with-test-env.sh timeout 180 node tests/e2e/mcp_sdk_e2e.mjs build/app/quillfern build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/control_strangers_e2e.py build/qf_device_harness
