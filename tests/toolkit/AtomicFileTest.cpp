#include "toolkit/AtomicFile.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TempDir.h"

namespace pellucid {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// Every name in the directory tree, relative to it.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.insert(entry.path().lexically_relative(dir).string());
  }
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  fs::path Target() const { return dir_.Path() / "trade.dll"; }
  TempDir dir_;
};

TEST_F(AtomicFileTest, TargetIsTheOldFileUntilTheCommit) {
  WriteBytes(Target(), "old");
  {
    TAtomicFile out(Target());
    out.Write("new ", 4);
    out.Write("contents", 8);
    EXPECT_EQ(ReadBytes(Target()), "old");
    // The bytes wait beside the target under the reserved prefix.
    const std::set<std::string> names = Names(dir_.Path());
    ASSERT_EQ(names.size(), 2U);
    EXPECT_TRUE(names.begin()->starts_with(std::string(kAtomicTempPrefix) + "trade.dll."));
    out.Commit();
  }
  EXPECT_EQ(ReadBytes(Target()), "new contents");
  EXPECT_EQ(Names(dir_.Path()), std::set<std::string>{"trade.dll"});
}

TEST_F(AtomicFileTest, AbandonedFileLeavesTheTargetAndNoTrace) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed);
    if (existed) WriteBytes(Target(), "old");
    { TAtomicFile(Target()).Write("new", 3); }
    EXPECT_EQ(fs::exists(Target()), existed);
    if (existed) {
      EXPECT_EQ(ReadBytes(Target()), "old");
    }
    EXPECT_EQ(Names(dir_.Path()).size(), existed ? 1U : 0U);
    fs::remove(Target());
  }
}

TEST_F(AtomicFileTest, FailuresRaiseAndLeaveTheTarget) {
  EXPECT_THROW(TAtomicFile(dir_.Path() / "missing" / "a.dll"), fs::filesystem_error);
  // A directory in the target's place cannot be replaced by a file.
  fs::create_directory(Target());
  TAtomicFile out(Target());
  out.Write("x", 1);
  EXPECT_THROW(out.Commit(), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(Target()));
}

TEST_F(AtomicFileTest, CopyReplacesWithTheSourcesBytesAndPermissions) {
  const fs::path source = dir_.Path() / "new.exe";
  std::string bytes(700 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  WriteBytes(source, bytes);
  fs::permissions(source, fs::perms::owner_all | fs::perms::group_read);
  WriteBytes(Target(), "old");
  CopyFileAtomically(source, Target());
  EXPECT_EQ(ReadBytes(Target()), bytes);
  EXPECT_EQ(fs::status(Target()).permissions(), fs::perms::owner_all | fs::perms::group_read);
  EXPECT_THROW(CopyFileAtomically(dir_.Path() / "missing", Target()), fs::filesystem_error);
  EXPECT_EQ(ReadBytes(Target()), bytes);
  EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"new.exe", "trade.dll"}));
}

TEST_F(AtomicFileTest, LeftoversAreRemovedAndNothingElse) {
  const std::string temp(kAtomicTempPrefix);
  for (const char* name : {"a.dll", ".hidden", "psync~a.dll", "sub/b.dll", "sub/deeper/c.dll"}) {
    fs::create_directories((dir_.Path() / name).parent_path());
    WriteBytes(dir_.Path() / name, "kept");
  }
  for (const std::string& name :
       {temp + "a.dll.1.0", "sub/" + temp + "b.dll.2.0", "sub/deeper/" + temp + "c.dll.3.0"}) {
    WriteBytes(dir_.Path() / name, "left over");
  }
  fs::create_directory(dir_.Path() / (temp + "dir"));

  RemoveAtomicLeftovers(dir_.Path(), false);
  EXPECT_FALSE(fs::exists(dir_.Path() / (temp + "a.dll.1.0")));
  EXPECT_TRUE(fs::exists(dir_.Path() / "sub" / (temp + "b.dll.2.0")));

  RemoveAtomicLeftovers(dir_.Path(), true);
  EXPECT_EQ(Names(dir_.Path()),
            (std::set<std::string>{"a.dll", ".hidden", "psync~a.dll", temp + "dir", "sub",
                                   "sub/b.dll", "sub/deeper", "sub/deeper/c.dll"}));
}

}  // namespace
}  // namespace pellucid
