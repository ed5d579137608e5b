#!/usr/bin/env bash
# End-to-end run of the main road: two devices, each on its own X display,
# joined by an invitation code over loopback (and five joining one device's
# group in turn, its view of each new member read all through the join,
# never showing a refusal); what is copied on one display
# is pasted on the other, also once both have moved to other ports and
# know each other's new address only from a hello; a renamed device
# restarts and is known by its new name on the other; a chat message
# written on one reaches the other's chat, and a file sent there by path is copied to the other
# display's clipboard; one member's slow large pictures keep no other
# member's small picture waiting, and a member's large pictures (an
# animated WebP, a very tall PNG, a progressive JPEG) cost the other device
# at most about twice their pixels, and a quit during a decode ends it
# within seconds; a member's pictures are decoded in a confined process of
# their own, at the costs the decoding libraries read (headers that mislead
# a walk of their segments, text chunks that inflate to hundreds of
# megabytes, a frame far past its screen), in turns per sender, and a
# decoder killed mid-picture costs that picture only; the program holds no
# reading function of the decoding libraries, and a member that names
# another member's device in its pictures takes only its own address's
# turns; a member's chat and agent texts of 32 MiB are refused (their
# sender told why) and cost the other device next to nothing, which still
# answers at once, and texts within the limits fill each store only to its
# budget. A stranger on other loopback addresses neither keeps a
# member's copy out with idle connections, nor with probes and envelopes it
# leaves waiting, nor with copies of a member's envelope, nor makes a device
# hold the clips it announces in the clear or what answers its probes'
# connect-backs; hundreds of made-up devices with names of a megabyte leave
# it holding little, its window state small and seldom told, and neither
# hellos under a member's id nor repeated nearby asks move a member's
# address or flood the window. Then the groups tab across two devices: two headless pages
# (Debian's Chromium headless shell) backed by two device processes create a
# group, join it by its code and add a device by address; and the chat
# screen across two such pages: text, unread badge, reaction and a local name;
# a call between two such pages with sound both ways, and one answered by an
# independent WebRTC stack (python3-aiortc); the settings screen across two
# devices (the shared look, a picture, the assistant's test, a new name);
# the nick screens across three pages and the test relay (a nick created,
# a second device linked by the code shown, a contact request accepted, the
# same safety code on both sides).
# Last the desktop pet across devices: the windowed program and a device
# process in one group; a chat message and a copied text from the device
# show as the pet's bubbles.
set -euo pipefail
cd "$(dirname "$0")/../.."
# The page tests' packages; build.sh then builds ui/dist when it is stale.
[[ -d ui/node_modules ]] || (cd ui && npm ci --no-audit --no-fund)
scripts/build.sh build -- qf_device_harness qf_test_relay quillfern
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/clipboard_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 120 /usr/bin/python3 tests/e2e/moved_devices_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/stranger_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/stranger_door_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/stranger_names_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/stranger_replay_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/stranger_clear_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/rename_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 120 /usr/bin/python3 tests/e2e/join_view_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/chat_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/chat_files_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 600 /usr/bin/python3 tests/e2e/picture_turns_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/member_pictures_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 300 /usr/bin/python3 tests/e2e/member_texts_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 900 /usr/bin/python3 tests/e2e/picture_decoder_e2e.py build/qf_device_harness
scripts/with-test-env.sh timeout 1800 /usr/bin/python3 tests/e2e/picture_senders_e2e.py build/qf_device_harness \
  build/app/quillfern
scripts/with-test-env.sh timeout 120 node tests/e2e/groups_page_e2e.mjs build/qf_device_harness
scripts/with-test-env.sh timeout 180 node tests/e2e/chat_page_e2e.mjs build/qf_device_harness
scripts/with-test-env.sh timeout 180 node tests/e2e/call_page_e2e.mjs build/qf_device_harness
scripts/with-test-env.sh timeout 180 node tests/e2e/call_aiortc_e2e.mjs
scripts/with-test-env.sh timeout 180 node tests/e2e/settings_page_e2e.mjs build/qf_device_harness
scripts/with-test-env.sh timeout 300 node tests/e2e/nick_page_e2e.mjs build/qf_device_harness build/qf_test_relay
scripts/with-test-env.sh timeout 240 node --experimental-websocket --no-warnings tests/e2e/pet_e2e.mjs \
  build/app/quillfern build/qf_device_harness
