// The invitation slot: opening, replacing, counting wrong codes, closing,
// and the relay rooms that go with it.
#include <gtest/gtest.h>

#include "app/invitations/invitation_commands.h"
#include "app/invitations/invitations.h"
#include "tests/app/invitations/fixture.h"

namespace qf::test {
namespace {

namespace inv = app::invitations;
using InviteSlot = InviteTest;

// The group is looked up before the open invitation is touched: a failed call leaves the code, its
// count and its room as they were.
TEST_F(InviteSlot, UnknownGroupLeavesTheOpenInvitationAlone) {
  InviteDevice a(runtime, router, "A");
  auto g = a.add_group("G");
  auto first = inv::open_invite(a.handle(), g.id);
  ASSERT_TRUE(first);
  auto missing = inv::open_invite(a.handle(), "no-such-group");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), inv::kGroupNotFound);
  EXPECT_EQ(inv::current_invite(a.state()), *first);
  EXPECT_EQ(a.relay->opened(first->code), 1u);
  EXPECT_EQ(a.relay->closed(first->code), 0u);
}

TEST_F(InviteSlot, InvitingAgainReplacesTheCodeAndClosesTheOldRoom) {
  InviteDevice a(runtime, router, "A");
  auto g = a.add_group("G");
  auto first = inv::open_invite(a.handle(), g.id);
  auto second = inv::open_invite(a.handle(), g.id);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(inv::current_invite(a.state()), *second);
  EXPECT_EQ(a.relay->closed(first->code), 1u);
  // Two invitations may happen to get the same code; its room is then opened twice under one name,
  // so the expected count is 2 instead of 1.
  EXPECT_EQ(a.relay->opened(second->code), first->code == second->code ? 2u : 1u);
  // Replacing an invitation posts one event, not one for closing and another for opening.
  EXPECT_EQ(a.shell.count("state-changed"), 2u);
}

TEST_F(InviteSlot, FourWrongCodesKeepItOpenTheFifthClosesItOnce) {
  InviteDevice a(runtime, router, "A");
  auto g = a.add_group("G");
  auto opened = inv::open_invite(a.handle(), g.id);
  ASSERT_TRUE(opened);
  // Drops the event from opening, so the final count covers only the wrong codes: four, the
  // closing fifth and one with nothing open make 6.
  a.shell.clear();
  for (int i = 0; i < 4; ++i) inv::count_wrong_invite_code(a.handle());
  auto still = inv::current_invite(a.state());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->wrong_codes, 4u);
  EXPECT_EQ(a.relay->closed(opened->code), 0u);

  inv::count_wrong_invite_code(a.handle());
  EXPECT_FALSE(inv::current_invite(a.state()));
  EXPECT_EQ(a.relay->closed(opened->code), 1u);
  inv::count_wrong_invite_code(a.handle());  // nothing open: only the event
  EXPECT_EQ(a.relay->closed(opened->code), 1u);
  EXPECT_EQ(a.shell.count("state-changed"), 6u);
}

// The relay is told to close a room only for an invitation that was really open, and then once,
// under that invitation's code.
TEST_F(InviteSlot, ClosingPostsOnlyWhenSomethingWasOpen) {
  InviteDevice a(runtime, router, "A");
  inv::close_invite(a.handle());
  EXPECT_EQ(a.relay->closed("000000"), 0u);
  auto g = a.add_group("G");
  auto opened = inv::open_invite(a.handle(), g.id);
  inv::close_invite(a.handle());
  EXPECT_EQ(a.relay->closed(opened->code), 1u);
  EXPECT_FALSE(inv::current_invite(a.state()));
}

}  // namespace
}  // namespace qf::test
