#!/usr/bin/env bash
# Nick-account texts against independent implementations: recovery phrases
# (Debian's python3-mnemonic), proof of work (hashlib) and nick-set
# signatures (python3-cryptography), contact ids, keys and safety codes
# (python3-cryptography X25519, hashlib).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build -- qf_account_tool
timeout 120 /usr/bin/python3 tests/interop/account_interop.py build/qf_account_tool
