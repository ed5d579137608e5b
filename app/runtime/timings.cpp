/*
 * Turns a small JSON object into replacements for single periods of a Timings value. A constant
 * table pairs each accepted key with a pointer to the member it sets; the override function looks
 * up every member of the object in that table, checks its value and writes through the pointer.
 * The product values are the struct's own member initialisers, so they can serve as the base of an
 * override. Nothing here changes shared state.
 */
#include "app/runtime/timings.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/json/json.h"

namespace qf::app {

namespace {

// The member pointer names a field without naming an object, so one constant table serves
// whichever Timings copy is being changed.
struct Entry {
  std::string_view key;
  milliseconds Timings::*field;
};

// A period without a row here cannot be overridden, so a new field needs its row and the array
// size raised with it. Too many rows for the size fail to compile; too few leave blank rows at the
// end, with an empty key and a null member pointer.
constexpr std::array<Entry, 45> kEntries{{
    {"presence_period_ms", &Timings::presence_period},
    {"first_greeting_wait_ms", &Timings::first_greeting_wait},
    {"relay_idle_period_ms", &Timings::relay_idle_period},
    {"relay_backoff_first_ms", &Timings::relay_backoff_first},
    {"relay_backoff_max_ms", &Timings::relay_backoff_max},
    {"relay_backoff_reset_ms", &Timings::relay_backoff_reset},
    {"relay_connect_limit_ms", &Timings::relay_connect_limit},
    {"relay_tls_limit_ms", &Timings::relay_tls_limit},
    {"relay_login_limit_ms", &Timings::relay_login_limit},
    {"relay_silence_first_ms", &Timings::relay_silence_first},
    {"relay_silence_ms", &Timings::relay_silence},
    {"relay_frame_limit_ms", &Timings::relay_frame_limit},
    {"relay_frame_per_mib_ms", &Timings::relay_frame_per_mib},
    {"relay_delivery_wait_ms", &Timings::relay_delivery_wait},
    {"relay_keepalive_ms", &Timings::relay_keepalive},
    {"relay_write_limit_ms", &Timings::relay_write_limit},
    {"relay_request_limit_ms", &Timings::relay_request_limit},
    {"relay_pair_join_limit_ms", &Timings::relay_pair_join_limit},
    {"relay_settle_limit_ms", &Timings::relay_settle_limit},
    {"account_sync_period_ms", &Timings::account_sync_period},
    {"link_sync_first_ms", &Timings::link_sync_first},
    {"link_sync_second_ms", &Timings::link_sync_second},
    {"contact_notice_period_ms", &Timings::contact_notice_period},
    {"nick_request_limit_ms", &Timings::nick_request_limit},
    {"nick_cache_ttl_ms", &Timings::nick_cache_ttl},
    {"update_first_delay_ms", &Timings::update_first_delay},
    {"update_period_ms", &Timings::update_period},
    {"update_check_limit_ms", &Timings::update_check_limit},
    {"update_download_limit_ms", &Timings::update_download_limit},
    {"install_exit_delay_ms", &Timings::install_exit_delay},
    {"discovery_retry_pause_ms", &Timings::discovery_retry_pause},
    {"shutdown_grace_ms", &Timings::shutdown_grace},
    {"settings_retry_first_ms", &Timings::settings_retry_first},
    {"settings_retry_max_ms", &Timings::settings_retry_max},
    {"settings_quit_limit_ms", &Timings::settings_quit_limit},
    {"settings_coalesce_ms", &Timings::settings_coalesce},
    {"stranger_change_period_ms", &Timings::stranger_change_period},
    {"mcp_connect_limit_ms", &Timings::mcp_connect_limit},
    {"mcp_receive_limit_ms", &Timings::mcp_receive_limit},
    {"control_first_line_limit_ms", &Timings::control_first_line_limit},
    {"assistant_limit_ms", &Timings::assistant_limit},
    {"call_ice_limit_ms", &Timings::call_ice_limit},
    {"pending_ring_life_ms", &Timings::pending_ring_life},
    {"nearby_ask_life_ms", &Timings::nearby_ask_life},
    {"picture_decode_limit_ms", &Timings::picture_decode_limit},
}};

// Thirty days: longer than any product period, short enough that adding it
// to a clock cannot overflow.
constexpr std::uint64_t kMaxPeriodMs = 30ull * 86'400'000ull;

}  // namespace

const Timings& product_timings() {
  // Built once from the member initialisers; the language makes the first initialisation of a
  // local static safe across threads.
  static const Timings kProduct{};
  return kProduct;
}

// `base` is this function's own copy: a refusal halfway drops the periods already replaced and
// leaves the caller's value as it was. An empty object returns the base unchanged.
Result<Timings> with_timing_overrides(Timings base, std::string_view json_object) {
  auto parsed = json::parse(json_object);
  if (!parsed) return Error::invalid_argument("timings: " + parsed.error().display());
  if (!parsed->is_object()) return Error::invalid_argument("timings: expected an object");
  // One flag per table row, under the same index as in kEntries; without it the last of two equal
  // keys would quietly win.
  std::array<bool, kEntries.size()> seen{};
  for (const auto& member : parsed->as_object()) {
    std::size_t i = 0;
    while (i < kEntries.size() && kEntries[i].key != member.key) ++i;
    if (i == kEntries.size()) return Error::invalid_argument("timings: unknown key " + member.key);
    if (seen[i]) return Error::invalid_argument("timings: repeated key " + member.key);
    seen[i] = true;
    const json::Value& v = member.value;
    // The type is tested before the number is read. 0 and 2592000001 are refused, 1 and 2592000000
    // are taken.
    if (!v.is_u64() || v.as_u64() == 0 || v.as_u64() > kMaxPeriodMs) {
      return Error::invalid_argument("timings: " + member.key + " must be whole milliseconds from 1 to " +
                                     std::to_string(kMaxPeriodMs));
    }
    base.*(kEntries[i].field) = milliseconds(v.as_u64());
  }
  return base;
}

}  // namespace qf::app
