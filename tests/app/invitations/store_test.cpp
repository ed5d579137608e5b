// Storing a received group, and the joiner's answers that need no inviter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>

#include "app/invitations/invitations.h"
#include "app/storage/config.h"
#include "tests/app/invitations/fixture.h"

namespace qf::test {
namespace {

namespace inv = app::invitations;
using JoinByCode = InviteTest;
using StoreJoinedGroup = InviteTest;

// Builds the invitation the storing tests share. Its four switches are the reverse of what
// NewGroup expects to find stored, so a switch copied from the sender would show up there. The
// member list holds the joiner itself and a stale entry for the inviter without addresses, while
// i.inviter carries the current one, so the tests can tell the two sources apart.
inv::Invitation received(const std::string& me) {
  inv::Invitation i;
  i.group.id = "g-1";
  i.group.name = "Новая";
  i.group.key = "NEWKEY";
  i.group.clipboard = false;
  i.group.agents = false;
  i.group.assistant = true;
  i.group.hidden = true;
  i.group.members = {app::storage::Member{me, "me", "linux", {}, ""}, app::storage::Member{"inviter", "old", "", {}, ""},
                     app::storage::Member{"m2", "M2", "linux", {"10.0.0.9:1"}, ""}};
  i.inviter = app::storage::Member{
      "inviter", "Inviter", "linux",
      {"10.0.0.1:47845", "10.0.0.2:47845", "127.0.0.1:5000", "10.0.0.3:47845", "10.0.0.4:47845"}, "dh"};
  return i;
}

TEST_F(StoreJoinedGroup, NewGroup) {
  InviteDevice b(runtime, router, "B");
  auto stored = inv::store_joined_group(b.handle(), received(b.id()),
                                        app::SocketAddr{asio::ip::make_address("127.0.0.1"), 5000, 0});
  ASSERT_TRUE(stored) << stored.error();
  auto g = b.group("g-1");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, *stored);
  // The working address first, no duplicate, four kept.
  EXPECT_EQ(g->members.at(0).addrs,
            (std::vector<std::string>{"127.0.0.1:5000", "10.0.0.1:47845", "10.0.0.2:47845", "10.0.0.3:47845"}));
  // The invitation lists B itself, the inviter and m2. B's own id is left out and the inviter
  // comes first.
  std::vector<std::string> ids;
  for (const auto& m : g->members) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"inviter", "m2"}));
  // A new group starts with clipboard and agents on, assistant and hidden off, whatever the
  // invitation says.
  EXPECT_TRUE(g->clipboard);
  EXPECT_TRUE(g->agents);
  EXPECT_FALSE(g->assistant);
  EXPECT_FALSE(g->hidden);
  // Saved, and the members are in the peer table.
  auto on_disk = app::storage::deserialize_config(read_file(b.dev.folder.path() / "config.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->groups.size(), 1u);
  EXPECT_TRUE(b.state().peers.lock()->contains("m2"));
  EXPECT_EQ(b.shell.count("state-changed"), 1u);
}

TEST_F(StoreJoinedGroup, KnownGroupKeepsItsKeyAndSwitches) {
  InviteDevice b(runtime, router, "B");
  app::storage::Group mine;
  mine.id = "g-1";
  mine.name = "Старая";
  mine.key = "MYKEY";
  // Off, unlike the value a new group gets, so applying the new-group switches to a known group
  // would be caught below.
  mine.clipboard = false;
  mine.agents = true;
  mine.members = {app::storage::Member{"m2", "Kept", "linux", {}, ""}};
  b.state().config.lock()->groups.push_back(mine);

  auto stored = inv::store_joined_group(b.handle(), received(b.id()), std::nullopt);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Новая");
  auto g = b.group("g-1");
  EXPECT_EQ(g->name, "Новая");
  EXPECT_EQ(g->key, "MYKEY");
  EXPECT_FALSE(g->clipboard);
  // m2 is matched by id and kept, B itself is skipped and the inviter is appended: 1 + 1 = 2.
  ASSERT_EQ(g->members.size(), 2u);
  EXPECT_EQ(g->members[0].name, "Kept");  // existing members stay as they were
  EXPECT_EQ(g->members[1].id, "inviter");
}

// Each mark, an id prefix or a field, has to be enough for a refusal by itself, so a case alters
// just one thing in an otherwise joinable invitation.
TEST_F(StoreJoinedGroup, RefusesDirectAndContactGroups) {
  struct Case {
    const char* why;
    std::function<void(app::storage::Group&)> change;
  };
  const Case cases[] = {
      {"direct id", [](app::storage::Group& g) { g.id = "dm-0123456789abcdef0123456789abcdef"; }},
      {"contact id", [](app::storage::Group& g) { g.id = "ct-0123456789abcdef0123456789abcdef"; }},
      {"direct flag", [](app::storage::Group& g) { g.direct = true; }},
      {"contact link", [](app::storage::Group& g) { g.contact = app::storage::ContactLink{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh device per case, so the empty group list below speaks for this case and not for an
    // earlier one.
    InviteDevice b(runtime, router, "B");
    inv::Invitation i = received(b.id());
    c.change(i.group);
    auto stored = inv::store_joined_group(b.handle(), i, std::nullopt);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), inv::kGroupNotJoinable);
    EXPECT_TRUE(b.state().config.lock()->groups.empty());
  }
}

TEST_F(JoinByCode, CodeFormatAndAnswersWithoutAnInviter) {
  InviteDevice b(runtime, router, "B");
  b.relay_up(false);
  struct Case {
    std::string code;
    std::string answer;
  };
  const std::string none(inv::kJoinNoInviter);
  const std::string format(inv::kCodeFormat);
  // Spaces and dashes are ignored when the six digits are counted; an underscore is not, and the
  // digits must be ASCII. A well-formed code passes the format check and fails only for lack of an
  // inviter.
  const Case cases[] = {
      {"123456", none}, {"123 456", none}, {"123-456", none}, {"  123456 ", none},
      {"12345", format}, {"1234567", format}, {"12345a", format}, {"123_456", format},
      {"12345\xd9\xa3", format},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto joined = b.run(inv::join_by_code(b.handle(), c.code));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), c.answer);
  }
  // With the relay down, not even the well-formed codes lead to a join there.
  EXPECT_EQ(b.relay->pair_joins.load(), 0);
}

TEST_F(JoinByCode, UnreachableDevicesAreNamedInOrder) {
  InviteDevice b(runtime, router, "B");
  // Two peers whose only address refuses connections.
  for (const char* name : {"A", "B"}) {
    app::Peer p;
    p.id = name;
    p.name = name;
    // Binding to port 0 lets the kernel pick a free port. The socket does not listen and is closed
    // at once, so connecting to that port is refused instead of running into a timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    p.addrs = {app::SocketAddr{kLoopback, ntohs(sa.sin_port), 0}};
    app::upsert_peer(b.state(), p);
  }
  // A manual address equal to a peer's is not a candidate of its own.
  const std::string known = app::format_socket_addr(b.state().peers.lock()->at("A").addrs[0]);
  b.state().config.lock()->manual_peers = {known, "not an address"};
  auto candidates = inv::join_candidates(b.state());
  // The known address adds no third candidate, and the entry that does not parse is passed over.
  EXPECT_EQ(candidates.size(), 2u);

  auto joined = b.run(inv::join_by_code(b.handle(), "123456"));
  ASSERT_FALSE(joined);
  const std::string a_first = "Вижу в сети «A», «B», но не могу";
  const std::string b_first = "Вижу в сети «B», «A», но не могу";
  // The peer table's order decides which comes first.
  const std::string expected = candidates[0].label == "A" ? a_first : b_first;
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(joined.error().rfind(expected, 0), 0u) << joined.error();
}

}  // namespace
}  // namespace qf::test
