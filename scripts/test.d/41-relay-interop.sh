#!/usr/bin/env bash
# The test relay (tests/support/test_relay) against implementations written
# elsewhere: Debian's python3-cryptography (Ed25519 over OpenSSL) for the
# update and nick signatures, hashlib for the proof of work; run in a private
# network namespace. Then a device process whose settings name the relay
# process: it connects at start-up and its switch turns the link off and on;
# two device processes on the relay: one creates a nick, the other finds it
# taken, and two nicks become contacts; five device processes that put one
# nick on more devices (link by code, restore from a phrase that Debian's
# python3-mnemonic made, share, removal); and one that finds, downloads, verifies and starts the relay's
# signed update, then exits. Last, a relay that stops reading a device and
# floods it with deliveries it must refuse: the device's process tree, its
# answers and its quit stay within their bounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build -- qf_test_relay qf_device_harness
scripts/with-test-env.sh timeout 180 /usr/bin/python3 tests/interop/relay_interop.py build/qf_test_relay
scripts/with-test-env.sh timeout 180 /usr/bin/python3 tests/e2e/relay_harness_e2e.py build/qf_device_harness build/qf_test_relay
scripts/with-test-env.sh timeout 180 /usr/bin/python3 tests/e2e/nick_e2e.py build/qf_device_harness build/qf_test_relay
scripts/with-test-env.sh timeout 180 /usr/bin/python3 tests/e2e/update_e2e.py build/qf_device_harness build/qf_test_relay
scripts/with-test-env.sh timeout 180 /usr/bin/python3 tests/e2e/contacts_e2e.py build/qf_device_harness build/qf_test_relay
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/nick_devices_e2e.py build/qf_device_harness build/qf_test_relay
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/relay_flood_e2e.py build/qf_device_harness build/qf_test_relay
