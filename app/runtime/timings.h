// The periods of the program's background work, in one table.
//
// Every loop and pause that a test would otherwise sit through reads its
// period from a Timings value handed to it at start (through the
// application handle), never from a constant of its own. The product runs
// with product_timings(); tests and the device harness start from it and
// shorten what they need, by code or from a small JSON object.
//
// Thread safety: Timings is a plain value; product_timings() returns a
// reference to an immutable table.
//
// Errors: with_timing_overrides names the first key or value it refuses.
#pragma once

#include <chrono>
#include <string_view>

#include "core/result.h"

namespace qf::app {

using std::chrono::milliseconds;

struct Timings {
  // The presence loop's hello round, cut short by a wake-up of state_notify.
  milliseconds presence_period{15'000};
  // How long the presence loop leaves a device that has just joined through
  // this device out of its rounds while it waits for that device's first
  // greeting (the joiner stores the group only after the join's last step,
  // and refuses every greeting in it until then).
  milliseconds first_greeting_wait{30'000};
  // The relay supervisor's wait while the relay is switched off.
  milliseconds relay_idle_period{30'000};
  // The relay supervisor's back-off after a connection ended: starts at the
  // first value, doubles up to the second, and starts again after a
  // connection that lasted longer than the third.
  milliseconds relay_backoff_first{2'000};
  milliseconds relay_backoff_max{60'000};
  milliseconds relay_backoff_reset{60'000};
  // One relay connection's steps: TCP connect (resolution included), TLS
  // handshake, the answer to the login.
  milliseconds relay_connect_limit{10'000};
  milliseconds relay_tls_limit{10'000};
  milliseconds relay_login_limit{15'000};
  // How long the relay may stay silent between frames: the first value
  // until this device has ever seen an ack from it (a relay that sends no
  // keep-alives), the second from then on.
  milliseconds relay_silence_first{200'000};
  milliseconds relay_silence{50'000};
  // From the first byte of a frame from the relay to the whole frame.
  milliseconds relay_frame_limit{600'000};
  // Inside a frame from the relay its bytes must keep moving: no gap longer
  // than the silence above allows, and on average at least one MiB per this
  // period (4 KiB/s, far below any link a relay is reached over), with one
  // silence of slack (app/relay/frame_pace.h).
  milliseconds relay_frame_per_mib{256'000};
  // With as many of the relay's deliveries being handled as the connection
  // takes at once (app/relay/relay.h), how long it stops reading to wait for
  // one of them to end; past it, it reads on, and a delivery that finds no
  // place is dropped unanswered, so that the answers those being handled
  // may wait for (a nick lookup) still come in.
  milliseconds relay_delivery_wait{2'000};
  // The writer's keep-alive after this long without a frame received from
  // the relay (and one right after the login), and its limit for writing one
  // frame.
  milliseconds relay_keepalive{20'000};
  milliseconds relay_write_limit{120'000};
  // How long a request to another device through the relay, and a question
  // who opened a pairing room, wait for the answer once queued.
  milliseconds relay_request_limit{120'000};
  milliseconds relay_pair_join_limit{20'000};
  // How long a chat catch-up waits for messages the relay has delivered and
  // that are still being stored before it lists the items it holds.
  milliseconds relay_settle_limit{5'000};
  // The account synchronisation loop's sleep between passes.
  milliseconds account_sync_period{60'000};
  // The two waits before the passes that follow linking another device to
  // this device's nick.
  milliseconds link_sync_first{10'000};
  milliseconds link_sync_second{30'000};
  // The least time between two notifications (and sounds) of incoming
  // contact requests: the relay's operator can make nicks up by the
  // thousand, each with a request; those within the period are told
  // together once it is over.
  milliseconds contact_notice_period{10'000};
  // How long a request to the relay's nick directory waits for its answer,
  // and how long a looked-up nick is answered from memory.
  milliseconds nick_request_limit{20'000};
  milliseconds nick_cache_ttl{300'000};
  // The first update check after start, then the period between checks.
  milliseconds update_first_delay{25'000};
  milliseconds update_period{21'600'000};
  // How long an update check waits for the relay's offer, and a download
  // for the installer, once the request is queued.
  milliseconds update_check_limit{10'000};
  milliseconds update_download_limit{900'000};
  // From starting an installer to ending the application, so the installer
  // can replace the program.
  milliseconds install_exit_delay{800};
  // The pause of the discovery thread after a failed run.
  milliseconds discovery_retry_pause{10'000};
  // How long a shutdown waits for tasks to end after cancelling them before
  // it stops the runtime outright.
  milliseconds shutdown_grace{2'000};
  // A failed write of the settings file is tried again after the first
  // delay, then after twice as long each time, at most the second apart;
  // quitting waits at most the third for the last write.
  milliseconds settings_retry_first{1'000};
  milliseconds settings_retry_max{60'000};
  milliseconds settings_quit_limit{5'000};
  // Saves of the settings that may come often (an address a member was
  // reached on) are written together, at most once this often.
  milliseconds settings_coalesce{15'000};
  // The least time between two "state-changed" events that hellos in the
  // clear (whatever id they name), strangers' mDNS announcements and nearby
  // asks cause: the window fetches the whole state on each, and strangers
  // can be made up by the thousand a second.
  milliseconds stranger_change_period{300};
  // The tool server's call into the running application: the connect to
  // the control channel, and each wait for bytes of the reply (longer than
  // the longest method wait, 300 s, so a waiting method is not cut off).
  milliseconds mcp_connect_limit{2'000};
  milliseconds mcp_receive_limit{330'000};
  // How long a connection to the control channel may stay open before a
  // request of it carries the right token: its lines, their replies and the
  // pauses between, all together. One that stays silent, never reads, or
  // sends a line now and then would otherwise hold a place of the
  // connection cap for the rest of the run. (Named when only the first line
  // had it; the name stays for the overrides that give it.)
  milliseconds control_first_line_limit{30'000};
  // One assistant answer: the whole provider request, or one run of a local
  // AI command-line tool (whose process group is killed then).
  milliseconds assistant_limit{180'000};
  // The relay's answer to a request for TURN credentials; a call cannot
  // wait longer before it builds its peer connection.
  milliseconds call_ice_limit{3'000};
  // How long an incoming ring stays worth handing to a page that asks late.
  milliseconds pending_ring_life{40'000};
  // How long our nearby request waits for its answer: as long as the other
  // device takes it (a request is stale at 120 s on both sides). Then it
  // ends, and lets its device go from the peer table's pins.
  milliseconds nearby_ask_life{120'000};
  // One run of the picture decoder on a picture: past
  // it the decoder is killed and the picture counts as one that does not
  // decode. The slowest honest picture (11585 x 11585, a progressive JPEG
  // of a hundred scans, decoded whole) takes about 10 s on one core.
  milliseconds picture_decode_limit{30'000};

  friend bool operator==(const Timings&, const Timings&) = default;
};

// The values the product runs with.
const Timings& product_timings();

// `base` with the periods named in a JSON object replaced, e.g.
// {"presence_period_ms": 200, "update_first_delay_ms": 50}. The keys are the
// field names above with "_ms"; values are whole milliseconds from 1 to one
// day's worth times 30 (so a typo cannot make a loop spin). An unknown key, a
// repeated key or another kind of value fails with invalid_argument.
Result<Timings> with_timing_overrides(Timings base, std::string_view json_object);

}  // namespace qf::app
