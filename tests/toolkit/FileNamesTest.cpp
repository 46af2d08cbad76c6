/*
 * Tests two steps for file names written with either slash and in GBK: judging from the text alone
 * whether a name stays inside its base directory, and finding the entry on disk that it means
 * regardless of case. The fixture builds a small tree in a temporary directory with mixed-case
 * names. Most look-ups run twice, by a direct scan and through a TNameIndex, and both must give
 * the same path. One test keeps a single index while the directories change beneath it.
 */
#include "toolkit/FileNames.h"

#include <gtest/gtest.h>

#include <functional>

#include "TempDir.h"
#include "toolkit/NameIndex.h"

namespace pellucid {
namespace {

using test::TempDir;
using test::WriteBytes;

// The answer depends on the text only; no directory is set up for it.
TEST(IsContainedName, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool contained;
  };
  // Bytes are read as GBK: in "\x95\x5C" the second byte belongs to the character although it
  // equals a backslash, so "\x95\x5C..\\x" has no parent part. "/" is never a GBK trail byte, so
  // in "\x81/.." it does separate. A ".." part is refused wherever it stands, even in "a\\..",
  // which would end at the base itself.
  const Case cases[] = {
      // --- inside ---
      {"plain", "trade.dll.Zzip", true},
      {"sub-directory", "sub\\a.dll.Zzip", true},
      {"forward slash", "sub/a.dll.Zzip", true},
      {"dots inside a name", "a...b.dll.Zzip", true},
      {"three dots", "...\\x.Zzip", true},
      {"dot component", ".\\x.Zzip", true},
      {"doubled separator", "sub\\\\x.Zzip", true},
      {"trail byte 0x5C", "\x95\x5C\\x.Zzip", true},
      {"dots after a trail byte", "\x95\x5C..\\x", true},
      {"slash after a lead byte", "\x81/x", true},
      // --- outside ---
      {"empty", "", false},
      {"parent", "..\\x.dll.Zzip", false},
      {"parent, forward slash", "../x.dll.Zzip", false},
      {"parent later", "a/../../x.Zzip", false},
      {"parent at the end", "a\\..", false},
      {"drive", "C:\\x.dll.Zzip", false},
      {"drive-relative", "C:x.dll.Zzip", false},
      {"drive later in the name", "ab:c\\x", false},
      {"colon in a later part", "sub\\a:b", false},
      {"root", "\\etc\\x.Zzip", false},
      {"root, forward slash", "/etc/x.Zzip", false},
      {"UNC", "\\\\server\\share\\x", false},
      {"only a dot", ".", false},
      {"only separators", "\\", false},
      {"zero byte", std::string("a\0b", 3), false},
      // A lead byte does not swallow a "/" that the file system sees as a separator.
      {"parent after a lead byte and a slash", "\x81/..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsContainedName(c.text), c.contained);
  }
}

class ResolveNameTest : public ::testing::Test {
 protected:
  // The names mix upper and lower case so that a look-up in another case can only succeed by
  // matching the entries on disk.
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() / "Download" / "Sub");
    WriteBytes(dir_.Path() / "Download" / "Sub" / "File.TXT", "x");
  }
  std::filesystem::path Base() const { return dir_.Path(); }
  TempDir dir_;
};

TEST_F(ResolveNameTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::filesystem::path expected;  // relative to the base
  };
  // Parts are matched one after another, and each found part takes the spelling on disk. From the
  // first missing one on, the given spelling stays: "DownLoad\\New\\A.dll" becomes
  // "Download/New/A.dll". Names arrive in GBK and are looked up as UTF-8.
  const Case cases[] = {
      {"exact", "Download\\Sub\\File.TXT", "Download/Sub/File.TXT"},
      {"other case everywhere", "DownLoad\\sub\\file.txt", "Download/Sub/File.TXT"},
      {"forward slashes", "DOWNLOAD/SUB/FILE.TXT", "Download/Sub/File.TXT"},
      {"missing file keeps its spelling", "DownLoad\\New.dll", "Download/New.dll"},
      {"missing directory keeps its spelling", "DownLoad\\New\\A.dll", "Download/New/A.dll"},
      {"empty and dot parts skipped", "DownLoad\\\\.\\sub\\\\file.txt", "Download/Sub/File.TXT"},
      {"GBK to UTF-8", "\xD6\xD0\xCE\xC4\\a.txt", "中文/a.txt"},
      {"trail byte 0x5C stays in its character", "\x95\x5C.dll", "昞.dll"},
  };
  // Shared by all rows, so later look-ups may meet directories the index has already seen and must
  // still agree with the direct scan.
  TNameIndex index;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveName(Base(), c.text), Base() / c.expected);
    EXPECT_EQ(ResolveName(Base(), c.text, index), Base() / c.expected);
  }
}

// Needs a case-sensitive file system, as "a.txt" and "A.txt" have to exist side by side.
TEST_F(ResolveNameTest, ExactSpellingWinsOverOtherCases) {
  WriteBytes(Base() / "Download" / "a.txt", "1");
  WriteBytes(Base() / "Download" / "A.txt", "2");
  TNameIndex index;
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "scanned");
    const auto resolve = [&](const char* name) {
      return indexed ? ResolveName(Base(), name, index) : ResolveName(Base(), name);
    };
    // The directory is given in the wrong case on purpose: the exact match is preferred for each
    // part by itself, not only when the whole path is exact.
    EXPECT_EQ(resolve("download\\a.txt"), Base() / "Download" / "a.txt");
    EXPECT_EQ(resolve("download\\A.txt"), Base() / "Download" / "A.txt");
    // No exact match: the smallest of the candidates, whatever the directory order.
    EXPECT_EQ(resolve("download\\A.TXT"), Base() / "Download" / "A.txt");
  }
}

// One index kept across changes made behind its back answers as a fresh read would.
TEST_F(ResolveNameTest, IndexFollowsChangesToTheDirectory) {
  namespace fs = std::filesystem;
  const fs::path d = Base() / "Download";
  // Each step starts from the directories the previous one left, so the order of the table
  // matters. A step with an empty change only looks something up.
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* text;
    fs::path expected;  // relative to the base
  };
  // With both "NEW.dll" and "New.dll" present, neither matches "new.dll" exactly, and "NEW.dll"
  // wins because "E" sorts before "e". Once it is deleted the other one must be found, so an index
  // that had kept only the winner would need to read again.
  const Step steps[] = {
      {"first look-up reads the directory", [] {}, "download\\new.dll", "Download/new.dll"},
      {"created", [&] { WriteBytes(d / "NEW.dll", ""); }, "download\\new.dll", "Download/NEW.dll"},
      {"a larger spelling does not win", [&] { WriteBytes(d / "New.dll", ""); },
       "download\\new.dll", "Download/NEW.dll"},
      {"deleted: the other spelling remains", [&] { fs::remove(d / "NEW.dll"); },
       "download\\new.dll", "Download/New.dll"},
      {"renamed away", [&] { fs::rename(d / "New.dll", d / "Other.dll"); }, "download\\new.dll",
       "Download/new.dll"},
      {"renamed in", [] {}, "download\\OTHER.DLL", "Download/Other.dll"},
      {"moved in from elsewhere",
       [&] {
         // Created outside the directory first, so that the only change inside it is an entry
         // arriving by rename.
         WriteBytes(Base() / "Moved.bin", "");
         fs::rename(Base() / "Moved.bin", d / "Moved.bin");
       },
       "download\\moved.BIN", "Download/Moved.bin"},
      {"a sub-directory", [&] { fs::create_directory(d / "Locales"); }, "download\\locales",
       "Download/Locales"},
      {"the directory replaced by another",
       [&] {
         // The old directory lives on under another name while a new one, spelled differently,
         // takes its place. What the index learned about the old one must not answer for the new.
         fs::rename(d, Base() / "Old");
         fs::create_directories(Base() / "DOWNLOAD");
         WriteBytes(Base() / "DOWNLOAD" / "new.DLL", "");
       },
       "download\\NEW.dll", "DOWNLOAD/new.DLL"},
      {"the directory gone", [&] { fs::remove_all(Base() / "DOWNLOAD"); }, "download\\other.dll",
       "download/other.dll"},
      {"the old one renamed back", [&] { fs::rename(Base() / "Old", d); }, "download\\other.dll",
       "Download/Other.dll"},
  };
  TNameIndex index;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The indexed look-up runs first, right after the change; the direct scan below then confirms
    // that the expected path is what the disk really holds.
    EXPECT_EQ(ResolveName(Base(), step.text, index), Base() / step.expected);
    EXPECT_EQ(ResolveName(Base(), step.text), Base() / step.expected);
  }
}

TEST_F(ResolveNameTest, NonUtf8EntriesAreSkippedSafely) {
  // These bytes are not valid UTF-8, and the scan must pass over the entry without failing. The
  // file asked for does not exist, so only the directory takes its spelling from the disk.
  WriteBytes(Base() / "Download" / "\xFF\xFE.bin", "x");
  EXPECT_EQ(ResolveName(Base(), "DOWNLOAD\\x.bin"), Base() / "Download" / "x.bin");
}

}  // namespace
}  // namespace pellucid
