/*
 * Keeps the callbacks that higher modules supply in a per-AppState slot and runs them for the
 * group layer. The setters must run before a callback is needed; each call looks the slot up
 * again. Without a callback, catching up and forgetting a chat quietly do nothing, while leaving a
 * contact returns an error.
 */
#include "app/groups/follow_ups.h"

#include "core/log/log.h"

namespace qf::app::groups {

namespace {

// Set once at install, read without a lock afterwards.
struct FollowUpState {
  WriteOnce<ChatCatchUp> catch_up;
  WriteOnce<ForgetChat> forget;
  WriteOnce<LeaveContact> leave_contact;
};

FollowUpState& seat(AppState& state) { return state.module_state<FollowUpState>(); }

}  // namespace

void make_follow_up_state(AppState& state) { seat(state); }

void set_chat_follow_ups(AppState& state, ChatCatchUp catch_up, ForgetChat forget) {
  seat(state).catch_up.set(std::move(catch_up));
  seat(state).forget.set(std::move(forget));
}

void set_contact_leave(AppState& state, LeaveContact leave) { seat(state).leave_contact.set(std::move(leave)); }

asio::awaitable<void> catch_up_chat(AppHandle app, SendTarget target) {
  const ChatCatchUp* catch_up = seat(app.state).catch_up.get();
  // Null means nothing was set; the second test catches an empty std::function, which would throw
  // std::bad_function_call when called.
  if (catch_up == nullptr || !*catch_up) {
    log::get("groups").debug("no chat store here: nothing to catch up with {}", target.name);
    co_return;
  }
  co_await (*catch_up)(app, std::move(target));
}

void forget_chat(AppState& state, std::string_view group_id) {
  const ForgetChat* forget = seat(state).forget.get();
  if (forget != nullptr && *forget) (*forget)(state, group_id);
}

Result<void, std::string> leave_contact(AppHandle app, std::string_view group_id) {
  const LeaveContact* leave = seat(app.state).leave_contact.get();
  // Absence is an error here, so the caller can tell that the contact was not ended.
  if (leave == nullptr || !*leave) return Unexpected<std::string>{"contacts are not available in this build"};
  return (*leave)(app, group_id);
}

}  // namespace qf::app::groups
