// An own device's nick offer as it arrives inside a group envelope: kept
// under the name this device knows the proven sender by, never inside a
// contact chat.
#include <gtest/gtest.h>

#include "app/accounts/accounts.h"
#include "app/groups/groups.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

class ShareOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    app::groups::install(b.handle());
    app::accounts::install(b.handle());
    home = make_shared_group("g-share", "Home", {&a, &b});
    key = *app::groups::decode_group_key(home.key);
  }

  // A's offer of `nick`, sealed by A and opened on B; B's answer.
  std::string offer(const std::string& nick, const msg::DeviceInfo& claimed) {
    const std::string body = app::accounts::serialize_share({nick, std::string(64, '0')});
    auto envelope = app::groups::seal_group_message(home.id, key, kIdA,
                                                    proto::Frame{msg::AccountShare{claimed}, crypto::Bytes(body.begin(), body.end())});
    proto::Frame reply = runtime.run(
        app::groups::handle_sealed(b.handle(), home.id, kIdA, std::move(envelope->payload), std::nullopt));
    const auto& ack = std::get<msg::Ack>(reply.message);
    return ack.ok ? "ok" : ack.error.value_or("");
  }

  std::string shown_from() {
    auto view = app::accounts::pending_share_view(*b.state);
    return view ? view->from_name + " @" + view->nick : "nothing";
  }

  TestRuntime runtime;
  TestDevice a{runtime, kIdA, "Ay"};
  TestDevice b{runtime, kIdB, "Bee"};
  app::storage::Group home;
  crypto::Key32 key{};
};

TEST_F(ShareOffer, ShownUnderTheNameTheSenderIsKnownBy) {
  msg::DeviceInfo claimed = a.state->me;
  struct Case {
    std::optional<std::string> alias;  // the user's name for A on B
    std::string nick;
    std::string shown;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, "marta", "Ay @marta", "the member's name"},
      {"Мой ноут", "oskar", "Мой ноут @oskar", "the user's alias for the device wins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    {
      auto config = b.state->config.lock();
      if (c.alias) config->aliases[kIdA] = *c.alias;
    }
    EXPECT_EQ(offer(c.nick, claimed), "ok");
    EXPECT_EQ(shown_from(), c.shown);
  }
}

TEST_F(ShareOffer, RefusedInsideAContactChat) {
  b.state->config.lock()->groups.at(0).contact = app::storage::ContactLink{"bob", "alice", "", {}, {}};
  EXPECT_EQ(offer("marta", a.state->me), "not here");
  EXPECT_EQ(shown_from(), "nothing");
}

}  // namespace
}  // namespace qf::test
