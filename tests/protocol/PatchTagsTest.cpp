// The patches an entry lists: their tag survives the round trip through a list, readers pass
// over groups they cannot use, and a reader of the four fields and hashes is not disturbed.
#include "protocol/PatchTags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/UpdateListFormat.h"

namespace pellucid {
namespace {

const std::string kBaseA(64, 'a');
const std::string kBaseB(64, 'B');
const std::string kHash(64, '0');

TEST(PatchTags, RoundTripThroughAList) {
  const std::vector<TListedPatch> patches = {
      {kBaseA, 1234, kHash, "http://srv/Download/a.dll.aaaaaaaaaaaaaaaa.patch"},
      {kBaseB, 7, kHash, "https://srv/Download/a.dll.bbbbbbbbbbbbbbbb.patch"}};
  const std::string list =
      "[update]<FileCount>2</FileCount>"
      "<FileName1>a.dll.Zzip</FileName1><Ver1>1.0</Ver1><Size1>10</Size1><Url1>u1</Url1>"
      "<Patches1>" +
      PatchesTagText(patches) +
      "</Patches1>"
      "<FileName2>b.dll.Zzip</FileName2><Ver2>2.0</Ver2><Size2>20</Size2><Url2>u2</Url2>"
      "[/update]";
  const std::optional<std::vector<TListEntry>> entries = ReadUpdateList(list);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  const std::vector<TListedPatch>& read = (*entries)[0].Patches;
  ASSERT_EQ(read.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read[i].BaseHash, patches[i].BaseHash);
    EXPECT_EQ(read[i].Size, patches[i].Size);
    EXPECT_EQ(read[i].PatchHash, patches[i].PatchHash);
    EXPECT_EQ(read[i].Url, patches[i].Url);
  }
  // The tag leaves the entry's own fields alone, and the next entry has none.
  EXPECT_EQ((*entries)[0].Url, "u1");
  EXPECT_EQ((*entries)[0].Size, "10");
  EXPECT_TRUE((*entries)[1].Patches.empty());
  // What a reader of the TCP list sees is unchanged.
  EXPECT_TRUE(SplitTcpList("a.dll.Zzip&1.0&10#")[0].Patches.empty());
}

TEST(PatchTags, GroupsThatCannotBeUsedArePassedOver) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t read;
  };
  const std::string good = kBaseA + " 10 " + kHash + " http://s/p";
  const Case cases[] = {
      {"one", good, 1},
      {"blanks and line ends around", "  \r\n" + good + "\t\r\n", 1},
      {"empty", "", 0},
      // --- malformed ---
      {"base hash too short", std::string(63, 'a') + " 10 " + kHash + " http://s/p", 0},
      {"base hash not hex", std::string(64, 'g') + " 10 " + kHash + " http://s/p", 0},
      {"size not a number", kBaseA + " ten " + kHash + " http://s/p", 0},
      {"negative size", kBaseA + " -10 " + kHash + " http://s/p", 0},
      {"patch hash missing", kBaseA + " 10 http://s/p", 0},
      {"unfinished last group", good + " " + kBaseB + " 10", 1},
      {"bad group before a good one", kBaseA + " x " + kHash + " u " + good, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadPatchesTag(c.text).size(), c.read);
  }
}

TEST(PatchTags, FileNameBesideThePackage) {
  struct Case {
    const char* name;
    std::string package;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "a.dll.Zzip", "a.dll.aaaaaaaaaaaaaaaa.patch"},
      {"sub-directory", "sub\\a.dll.Zzip", "sub\\a.dll.aaaaaaaaaaaaaaaa.patch"},
      // A double-byte character whose trail byte is '\' stays whole.
      {"double-byte name", "\xb0\\.exe.Zzip", "\xb0\\.exe.aaaaaaaaaaaaaaaa.patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PatchFileName(c.package, kBaseA), c.expected);
  }
  // Upper-case hashes name the same file.
  EXPECT_EQ(PatchFileName("a.dll.Zzip", kBaseB), PatchFileName("a.dll.Zzip", std::string(64, 'b')));
}

}  // namespace
}  // namespace pellucid
