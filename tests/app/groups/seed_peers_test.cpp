// The peer table learns the members of stored groups at start.
#include <gtest/gtest.h>

#include "app/groups/groups.h"
#include "support/test_device.h"

namespace qf::test {
namespace {

// Seeds the peer table from two stored groups that overlap, with one member already known from
// another source, and checks which record wins and which addresses survive.
TEST(SeedPeers, AddsMissingMembersAndLeavesKnownOnes) {
  app::storage::Group g1;
  g1.id = "g1";
  // Of the three addresses the middle one does not parse and the third repeats the first, so two
  // equal ones remain in the entry.
  g1.members = {{"a", "Anna", "windows", {"10.0.0.2:47845", "not an address", "10.0.0.2:47845"}, ""},
                {"me-id", "Me", "linux", {}, ""}};
  app::storage::Group g2;
  g2.id = "g2";
  g2.members = {{"a", "Anna renamed", "linux", {"10.9.9.9:1"}, ""}, {"b", "Bob", "linux", {"10.0.0.3:1"}, ""}};
  TestRuntime rt;
  TestDevice d{rt, "me-id", "Me"};
  d.state->config.lock()->groups = {g1, g2};
  app::Peer bob;
  bob.id = "b";
  bob.name = "Bob (mdns)";
  bob.source = "mdns";
  // Must come before seeding: its name and source differ from the group's record, so an overwrite
  // would show in the comparison below.
  app::upsert_peer(*d.state, bob);

  app::groups::seed_peers_from_groups(*d.state);

  auto peers = d.state->peers.lock();
  ASSERT_EQ(peers->size(), 3u);
  const app::Peer& a = peers->at("a");
  EXPECT_EQ(a.name, "Anna") << "the first group listing a device wins";
  EXPECT_EQ(a.source, "group");
  ASSERT_EQ(a.addrs.size(), 2u) << "unparsable addresses dropped, duplicates kept";
  EXPECT_EQ(app::format_socket_addr(a.addrs[0]), "10.0.0.2:47845");
  EXPECT_EQ(peers->at("b"), bob) << "an entry already known is never changed";
  EXPECT_TRUE(peers->contains("me-id")) << "this device's own id is not excluded";
}

}  // namespace
}  // namespace qf::test
