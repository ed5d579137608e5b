// The account on this device: reading, storing and forgetting it.
#include <utility>

#include "app/accounts/accounts.h"
#include "app/accounts/internal.h"
#include "app/chat/chat.h"
#include "app/storage/config.h"
#include "core/log/log.h"

namespace qf::app::accounts {

Result<storage::Account, std::string> current_account(AppState& state) {
  auto config = state.config.lock();
  if (!config->account) return Unexpected<std::string>{std::string(kNoAccountText)};
  return *config->account;
}

bool save_account(AppState& state, storage::Account account) {
  bool saved = false;
  {
    auto config = state.config.lock();
    config->account = std::move(account);
    saved = storage::save_config(*config, state.data_dir);
  }
  if (!saved) {
    // The seed may now exist only in memory: say so loudly, without it.
    log::get(kLogModule).error("the nick account could not be written to {}",
                               (state.data_dir / "config.json").string());
  }
  return saved;
}

bool drop_account_locally(AppState& state, std::optional<std::string> only_nick) {
  std::vector<std::string> chats;
  {
    auto config = state.config.lock();
    if (only_nick && (!config->account || config->account->nick != *only_nick)) return false;
    auto& groups = config->groups;
    for (const auto& group : groups) {
      if (group.contact) chats.push_back(group.id);
    }
    std::erase_if(groups, [](const storage::Group& g) { return g.contact.has_value(); });
    config->account.reset();
    config->contact_requests.clear();
    (void)storage::save_config(*config, state.data_dir);  // the writer logs a failure
  }
  // Only after the configuration no longer names them: a crash in between
  // leaves orphan chat files, never a contact group without its chat.
  for (const auto& id : chats) chat::forget_group_chat(state, id);
  return true;
}

}  // namespace qf::app::accounts
