/*
 * Exercises the atomic replacement of a file in a fresh temporary directory: write beside the
 * target, commit, then compare the target's bytes and every name left in the tree. The second
 * fixture swaps the table behind FileCalls() for functions that log each call and can fail,
 * shorten or interrupt it, which makes the order of write, flush and rename visible. Those
 * functions share static state that SetUp resets, and TearDown puts the real calls back. The last
 * tests cover copying with permissions and clearing away leftover temporary files.
 */
#include "toolkit/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "TempDir.h"
#include "toolkit/FileCalls.h"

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
    // Directories are listed as well as files, and the set removes the iteration order, which the
    // file system does not promise.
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
    // This has to be an ASSERT, since the next line dereferences begin().
    ASSERT_EQ(names.size(), 2U);
    // The set is sorted, so the temporary file comes first only because the reserved prefix sorts
    // before "trade.dll".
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
    // The unnamed TAtomicFile above is destroyed at the end of its own statement without a Commit,
    // so its cleanup has already run here.
    EXPECT_EQ(fs::exists(Target()), existed);
    if (existed) {
      EXPECT_EQ(ReadBytes(Target()), "old");
    }
    EXPECT_EQ(Names(dir_.Path()).size(), existed ? 1U : 0U);
    // Clears the old target before the next round; removing a file that does not exist is not an
    // error for fs::remove.
    fs::remove(Target());
  }
}

TEST_F(AtomicFileTest, FailuresRaiseAndLeaveTheTarget) {
  // The constructor itself has to throw here, since no Write or Commit follows it.
  EXPECT_THROW(TAtomicFile(dir_.Path() / "missing" / "a.dll"), fs::filesystem_error);
  // A directory in the target's place cannot be replaced by a file.
  fs::create_directory(Target());
  // Opening and writing succeed even with a directory at the target, because the bytes go to a
  // separate file; only the rename inside Commit meets the directory.
  TAtomicFile out(Target());
  out.Write("x", 1);
  EXPECT_THROW(out.Commit(), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(Target()));
}

// The file calls the atomic write makes, in order; the one named in failing fails with EIO.
struct TFileCallLog {
  // Static, because the call table holds plain functions that have no object to keep a log in.
  // Each test therefore has to start from a reset state.
  static inline std::vector<std::string> calls;
  // Compared with the names given to Record; the empty string matches none of them, so nothing
  // fails.
  static inline std::string failing;
  static inline std::size_t writeLimit = SIZE_MAX;  // bytes one write takes at most
  static inline bool interruptFirstWrite = false;

  // Logs the call before deciding its result, so a failed call is also in the list. On failure it
  // sets errno and returns -1 as the system call would, and the callers then skip the real call.
  static int Record(const std::string& call) {
    calls.push_back(call);
    if (call != failing) return 0;
    errno = EIO;
    return -1;
  }
  static ssize_t Write(int fd, const void* buffer, std::size_t size) {
    // The empty log limits this to the very first call, and the entry added here stops it from
    // happening again. Its separate name keeps it out of the count of "write" entries.
    if (interruptFirstWrite && calls.empty()) {
      calls.push_back("interrupted write");
      errno = EINTR;
      return -1;
    }
    if (Record("write") != 0) return -1;
    // A limit below size gives a short write: the returned count is smaller than what was asked
    // for, and the caller has to send the rest.
    return ::write(fd, buffer, std::min(size, writeLimit));
  }
  static int Fsync(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    // Only the descriptor is known here, so its file type tells the flush of the data from the
    // flush of the folder holding the name.
    return Record(S_ISDIR(info.st_mode) ? "flush folder" : "flush file") != 0 ? -1 : ::fsync(fd);
  }
  static int Rename(const char* from, const char* to) {
    return Record("rename") != 0 ? -1 : std::rename(from, to);
  }
};

class AtomicFileCallsTest : public AtomicFileTest {
 protected:
  void SetUp() override {
    // The real calls must be saved before the table is overwritten, or TearDown would have nothing
    // to restore.
    saved_ = FileCalls();
    FileCalls() = {TFileCallLog::Write, TFileCallLog::Fsync, TFileCallLog::Rename};
    TFileCallLog::calls.clear();
    TFileCallLog::failing.clear();
    TFileCallLog::writeLimit = SIZE_MAX;
    TFileCallLog::interruptFirstWrite = false;
  }
  // Without this, later tests in the same process would go on using the logging functions.
  void TearDown() override { FileCalls() = saved_; }

 private:
  TFileCalls saved_{};
};

// The data reaches the disk before the name points at it, and the name before the commit
// returns; a failure up to the rename leaves the old file, and never a temporary one.
TEST_F(AtomicFileCallsTest, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  using Calls = std::vector<std::string>;
  // The field failing names the call that returns EIO, target is the content expected afterwards,
  // and calls is the full log, which ends at the failed call when the commit is given up.
  struct TCase {
    const char* name;
    const char* failing;
    bool throws;
    const char* target;
    Calls calls;
  };
  const TCase cases[] = {
      {"nothing fails", "", false, "new", {"write", "flush file", "rename", "flush folder"}},
      {"write fails", "write", true, "old", {"write"}},
      {"flushing the file fails", "flush file", true, "old", {"write", "flush file"}},
      {"rename fails", "rename", true, "old", {"write", "flush file", "rename"}},
      // The complete file is in place; only its survival of a power loss is uncertain.
      {"flushing the folder fails",
       "flush folder",
       false,
       "new",
       {"write", "flush file", "rename", "flush folder"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left "new" in place, so every case starts again from the old file.
    WriteBytes(Target(), "old");
    TFileCallLog::calls.clear();
    TFileCallLog::failing = c.failing;
    bool threw = false;
    try {
      // Declared inside the try block so that it is destroyed before the checks below, which
      // expect no temporary file even after an exception.
      TAtomicFile out(Target());
      out.Write("new", 3);
      out.Commit();
    } catch (const fs::filesystem_error&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.throws);
    EXPECT_EQ(TFileCallLog::calls, c.calls);
    EXPECT_EQ(ReadBytes(Target()), c.target);
    EXPECT_EQ(Names(dir_.Path()), std::set<std::string>{"trade.dll"});
  }
}

TEST_F(AtomicFileCallsTest, InterruptedAndShortWritesStillWriteEverything) {
  TFileCallLog::interruptFirstWrite = true;
  TFileCallLog::writeLimit = 2;
  TAtomicFile out(Target());
  out.Write("contents", 8);
  out.Commit();
  EXPECT_EQ(ReadBytes(Target()), "contents");
  // The interrupted attempt writes nothing and is logged under its own name. The 8 bytes then go
  // out 2 at a time, which makes 8 / 2 = 4 entries called "write".
  EXPECT_EQ(std::count(TFileCallLog::calls.begin(), TFileCallLog::calls.end(), "write"), 4);
}

TEST_F(AtomicFileTest, CopyReplacesWithTheSourcesBytesAndPermissions) {
  const fs::path source = dir_.Path() / "new.exe";
  std::string bytes(700 * 1024, '\0');
  // The pattern repeats every 251 bytes, an odd length that does not line up with power-of-two
  // block sizes, so a block that was lost, repeated or swapped would change the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  WriteBytes(source, bytes);
  fs::permissions(source, fs::perms::owner_all | fs::perms::group_read);
  WriteBytes(Target(), "old");
  CopyFileAtomically(source, Target());
  EXPECT_EQ(ReadBytes(Target()), bytes);
  EXPECT_EQ(fs::status(Target()).permissions(), fs::perms::owner_all | fs::perms::group_read);
  // A source that cannot be read must raise before the target is touched; the next check finds the
  // earlier copy still there.
  EXPECT_THROW(CopyFileAtomically(dir_.Path() / "missing", Target()), fs::filesystem_error);
  EXPECT_EQ(ReadBytes(Target()), bytes);
  EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"new.exe", "trade.dll"}));
}

TEST_F(AtomicFileTest, LeftoversAreRemovedAndNothingElse) {
  const std::string temp(kAtomicTempPrefix);
  // None of these begins with the full reserved prefix, so all must survive, including the hidden
  // file and those in subdirectories.
  for (const char* name : {"a.dll", ".hidden", "psync~a.dll", "sub/b.dll", "sub/deeper/c.dll"}) {
    fs::create_directories((dir_.Path() / name).parent_path());
    WriteBytes(dir_.Path() / name, "kept");
  }
  for (const std::string& name :
       {temp + "a.dll.1.0", "sub/" + temp + "b.dll.2.0", "sub/deeper/" + temp + "c.dll.3.0"}) {
    WriteBytes(dir_.Path() / name, "left over");
  }
  // A directory that carries the prefix must stay, since only files count as leftovers.
  fs::create_directory(dir_.Path() / (temp + "dir"));

  // With false only the given directory is cleared, so the leftover in "sub" is still there; the
  // second call, with true, reaches every level below.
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
