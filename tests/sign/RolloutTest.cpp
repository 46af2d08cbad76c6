// The rollout's arithmetic: the share of installations a percent offers a release to, and the
// place of one installation, which neither a re-publication nor a raised percent moves.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sign/Rollout.h"

namespace pellucid {
namespace {

const std::vector<TReleaseFile> kRelease = {{"Sorvantdesk.exe.Zzip", "6.1.3.9", "1048576"},
                                            {"sub\\data.bin.Zzip", "", "20480"}};

TEST(Rollout, InstallIdsAreRandomHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewInstallId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(Rollout, APercentOffersThatShareOfInstallations) {
  constexpr int kInstallations = 20000;
  std::vector<int> buckets;
  const std::string digest = ReleaseDigest(kRelease);
  for (int i = 0; i < kInstallations; ++i) buckets.push_back(RolloutBucket(NewInstallId(), digest));
  // 20,000 identities: the share's standard deviation is at most 0.35 points.
  for (const int percent : {0, 1, 5, 30, 50, 60, 99, 100}) {
    SCOPED_TRACE(percent);
    int offered = 0;
    for (const int bucket : buckets) offered += RolloutOffers(bucket, percent) ? 1 : 0;
    const double share = 100.0 * offered / kInstallations;
    if (percent == 0 || percent == 100) {
      EXPECT_EQ(share, percent);
    } else {
      EXPECT_NEAR(share, percent, 1.5);
    }
  }
}

TEST(Rollout, AnInstallationKeepsItsPlace) {
  const std::string id = NewInstallId();
  const int bucket = RolloutBucket(id, ReleaseDigest(kRelease));
  ASSERT_GE(bucket, 0);
  ASSERT_LT(bucket, kRolloutBuckets);
  // The same release read again (another run, another percent) gives the same bucket.
  const std::vector<TReleaseFile> again(kRelease.begin(), kRelease.end());
  EXPECT_EQ(RolloutBucket(id, ReleaseDigest(again)), bucket);
  // Offered at some percent, offered at every higher one; 0 offers it to nobody.
  bool offered = false;
  for (int percent = 0; percent <= 100; ++percent) {
    const bool now = RolloutOffers(bucket, percent);
    EXPECT_TRUE(now || !offered) << percent;
    offered = now;
  }
  EXPECT_FALSE(RolloutOffers(bucket, 0));
  EXPECT_TRUE(RolloutOffers(bucket, 100));
}

TEST(Rollout, TheDigestNamesTheReleaseByItsFiles) {
  const std::string digest = ReleaseDigest(kRelease);
  EXPECT_EQ(digest.size(), 32u);
  struct TCase {
    const char* name;
    std::vector<TReleaseFile> files;
  };
  const TCase others[] = {
      {"another version", {{"Sorvantdesk.exe.Zzip", "6.1.4.0", "1048576"}, kRelease[1]}},
      {"another size", {{"Sorvantdesk.exe.Zzip", "6.1.3.9", "1048577"}, kRelease[1]}},
      {"another name",
       {{"Sorvantdesk.exe.Zzip", "6.1.3.9", "1048576"}, {"data.bin.Zzip", "", "20480"}}},
      {"a file less", {kRelease[0]}},
      {"another order", {kRelease[1], kRelease[0]}},
      {"a field's end moved", {{"Sorvantdesk.exe.Zzip6", ".1.3.9", "1048576"}, kRelease[1]}},
      {"nothing", {}},
  };
  std::set<std::string> digests = {digest};
  for (const TCase& c : others) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(digests.insert(ReleaseDigest(c.files)).second);
  }
}

}  // namespace
}  // namespace pellucid
