// The list reply with the names of what the server offers besides the packages: a reader of
// the letters alone gets the list text as before; the names ride after the zero.
#include "protocol/ListReply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellucid {
namespace {

TEST(ListReply, OffersFollowTheLetters) {
  const std::vector<std::string> offers = {std::string(kListFileName),
                                           std::string(kListSignatureName)};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> offers;
  };
  const Case cases[] = {
      {"list and both files", "a.dll.Zzip&1.0&10#", offers},
      {"empty list", "", offers},
      {"one name", "a&1&2#", {std::string(kListFileName)}},
      {"no names", "a&1&2#", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> payload = EncodeListReply(c.text, c.offers);
    ASSERT_TRUE(payload);
    EXPECT_EQ(DecodeListReply(*payload), c.text);
    const TListReplyText read = ReadListReply(*payload);
    EXPECT_EQ(read.Text, c.text);
    EXPECT_EQ(read.Offers, c.offers);
  }
  // A reply of an older server names nothing.
  EXPECT_TRUE(ReadListReply(EncodeListReply("a&1&2#")).Offers.empty());
}

TEST(ListReply, OffersMustFitTheArea) {
  const std::vector<std::string> offers = {std::string(kListFileName)};
  // The names take "offers:update.txt" after the zero that ends the letters.
  const std::size_t room = kListArea - 1 - 1 - std::string("offers:update.txt").size();
  const std::string fits(room / 2, 'x');
  ASSERT_TRUE(EncodeListReply(fits, offers));
  EXPECT_EQ(ReadListReply(*EncodeListReply(fits, offers)).Offers, offers);
  EXPECT_FALSE(EncodeListReply(fits + "x", offers));
}

}  // namespace
}  // namespace pellucid
