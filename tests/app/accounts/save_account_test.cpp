// Storing the nick account: the caller learns whether "config.json" holds
// it, since the seed may otherwise exist only in memory.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/accounts/accounts.h"
#include "app/state/app_state.h"
#include "app/storage/config.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/state_init.h"

namespace qf::test {
namespace {

// Runs save_account twice, each time on a fresh folder and state, and holds its answer against
// three witnesses: the account in memory, what parses out of the file on disk, and the error log.
// Memory must have the account in both runs. The answer and the file must agree, and the path is
// logged as an error just when the write failed.
TEST(SaveAccount, AnswersWhetherTheSettingsFileHoldsIt) {
  struct Case {
    bool blocked;  // the writer's temporary file cannot be made
    bool saved;
    const char* why;
  };
  const Case cases[] = {
      {false, true, "written: the file holds the account"},
      {true, false, "not written: the caller is told, and the path is logged without the seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    app::AppState state(state_init(dir.path()));
    LogCapture log("accounts");
    // A directory standing at the temporary name cannot be opened as a file, so the write fails
    // before "config.json" is replaced.
    if (c.blocked) std::filesystem::create_directory(dir / "config.json.tmp");
    const app::storage::Account account{"marta", std::string(32, '7'), {app::this_device_ref(state)}, 1, false, true};

    EXPECT_EQ(app::accounts::save_account(state, account), c.saved);

    EXPECT_EQ(state.config.snapshot().account, account) << "kept in memory either way";
    auto in_file = app::storage::deserialize_config(read_file(dir / "config.json"));
    EXPECT_EQ(in_file.has_value(), c.saved);
    if (in_file) {
      EXPECT_EQ(in_file->account, account);
    }
    const std::string path = (dir / "config.json").string();
    EXPECT_EQ(log.contains("error", path), !c.saved) << testing::PrintToString(log.lines());
    // Thirty-two sevens in a row would not turn up in a log line by chance, so a match means the
    // seed was printed.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(account.seed), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qf::test
