// Who gets a place on the update server: the caps, the order in which quiet clients make room,
// and places given back.
#include <gtest/gtest.h>

#include "server/Admission.h"

namespace pellucid::server {
namespace {

TEST(Admission, QuietClientsMakeRoomLongestWaitingFirst) {
  TAdmission admission(2, 0);
  ASSERT_TRUE(admission.Admit(1, "a").Admitted);
  ASSERT_TRUE(admission.Admit(2, "b").Admitted);
  admission.Quiet(2);
  admission.Quiet(1);
  const TAdmission::TDecision third = admission.Admit(3, "c");
  EXPECT_TRUE(third.Admitted);
  EXPECT_EQ(third.Evict, 2u);
  // The one chosen is on its way out: asking again does not bring it back.
  EXPECT_FALSE(admission.Active(2));
  // Client 1 asks again before room is short once more: it is no longer a candidate.
  EXPECT_TRUE(admission.Active(1));
  EXPECT_EQ(Text(admission.Admit(4, "d").Refusal), "server full");
  admission.Leave(2);
  admission.Quiet(3);
  EXPECT_EQ(admission.Admit(4, "d").Evict, 3u);
}

TEST(Admission, PlacesComeBackWhenConnectionsLeave) {
  TAdmission admission(3, 2);
  ASSERT_TRUE(admission.Admit(1, "a").Admitted);
  ASSERT_TRUE(admission.Admit(2, "a").Admitted);
  EXPECT_EQ(Text(admission.Admit(3, "a").Refusal), "too many connections from this address");
  EXPECT_TRUE(admission.Admit(4, "b").Admitted);
  EXPECT_EQ(Text(admission.Admit(5, "c").Refusal), "server full");
  admission.Leave(1);
  EXPECT_TRUE(admission.Admit(6, "a").Admitted);
  // A refused id holds nothing.
  admission.Leave(3);
  EXPECT_EQ(admission.Connections(), 3u);
}

}  // namespace
}  // namespace pellucid::server
