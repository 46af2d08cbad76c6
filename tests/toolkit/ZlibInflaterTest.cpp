/*
 * Checks zlib inflating in three forms: a package file into an output file, a byte string up to a
 * capacity, and the streaming class driven by hand. Packed input comes from the project's own
 * deflater, so round trips test both sides, and the failure rows cut, flip or extend such input.
 * The file tests write through a TAtomicFile, and a throw before Commit must leave the previous
 * output untouched.
 */
#include "toolkit/ZlibDeflater.h"
#include "toolkit/ZlibInflater.h"

#include <gtest/gtest.h>

#include "TempDir.h"

namespace pellucid {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// Compressible but not trivial: words from a small generator.
std::string SampleText(std::size_t size) {
  std::string s;
  // The fixed seed gives the same text on every run, so a failure can be repeated.
  std::uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    // The word number comes from the high bits because the low bits of such a generator repeat
    // after short periods.
    s += "word" + std::to_string((x >> 16) % 5000) + (x % 7 == 0 ? "\r\n" : " ");
  }
  // The last word may overshoot; tests count on exactly size bytes.
  s.resize(size);
  return s;
}

class InflateFileTest : public ::testing::Test {
 protected:
  std::filesystem::path Package() const { return dir_.Path() / "trade.dll.Zzip"; }
  std::filesystem::path Output() const { return dir_.Path() / "trade.dll"; }
  // When InflateFile throws, Commit is skipped and out is destroyed uncommitted. The default room
  // sets no practical limit.
  std::uint64_t Inflate(std::uint64_t room = UINT64_MAX) const {
    TAtomicFile out(Output());
    const std::uint64_t size = InflateFile(Package(), out, room);
    out.Commit();
    return size;
  }
  TempDir dir_;
};

TEST_F(InflateFileTest, RoundTripLargerThanEveryChunk) {
  // The odd length, 3145745 bytes, is no multiple of any even chunk size, so the last chunk is a
  // partial one.
  const std::string plain = SampleText(3 * 1024 * 1024 + 17);
  WriteBytes(Package(), DeflateBytes(plain));
  EXPECT_EQ(Inflate(), plain.size());
  EXPECT_EQ(ReadBytes(Output()), plain);
}

// Zero bytes are no zlib stream, yet a package file of that length counts as an empty file and
// replaces the old output. InflateBounded, in contrast, refuses empty input.
TEST_F(InflateFileTest, EmptyPackageIsAnEmptyFile) {
  WriteBytes(Package(), "");
  WriteBytes(Output(), "old contents");
  EXPECT_EQ(Inflate(), 0u);
  EXPECT_EQ(ReadBytes(Output()), "");
}

TEST_F(InflateFileTest, StreamOfNothing) {
  WriteBytes(Package(), DeflateBytes(""));
  EXPECT_EQ(Inflate(), 0u);
}

TEST_F(InflateFileTest, DamagedPackagesRaise) {
  const std::string good = DeflateBytes(SampleText(200000));
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string badCheck = good;
  // The stream ends with its Adler-32, so this flip leaves the data intact and only the final
  // check can notice it.
  badCheck.back() = static_cast<char>(badCheck.back() ^ 0x01);
  std::string badData = good;
  badData[good.size() / 2] = static_cast<char>(badData[good.size() / 2] ^ 0x55);
  // These two bytes open a gzip file; only the zlib format is accepted, with no detection of gzip.
  std::string gzipHeader = good;
  gzipHeader[0] = '\x1F';
  gzipHeader[1] = '\x8B';
  const Case cases[] = {
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"check cut by one byte", good.substr(0, good.size() - 1)},
      {"header only", good.substr(0, 2)},
      {"one byte", good.substr(0, 1)},
      {"trailing byte", good + "x"},
      {"second stream after the first", good + good},
      {"bad Adler-32", badCheck},
      {"damaged deflate data", badData},
      {"gzip header", gzipHeader},
      {"plain text", "this is not a zlib stream at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Package(), c.bytes);
    WriteBytes(Output(), "old contents");
    EXPECT_THROW(Inflate(), ZlibError);
    EXPECT_EQ(ReadBytes(Output()), "old contents");
    // Exactly the package and the old output remain, so a failed run leaves no temporary file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 2);
  }
}

// A small package may inflate to far more than the disk holds: it stops at its room.
TEST_F(InflateFileTest, StopsAtItsRoom) {
  // The limit is inclusive: 1048576 bytes fit and 1048577 raise. Zeros deflate by roughly a
  // thousand to one, which keeps the 64 MiB package small.
  constexpr std::uint64_t kRoom = 1024 * 1024;
  const struct {
    const char* name;
    std::size_t plainSize;
    bool fits;
  } cases[] = {
      {"exactly the room", kRoom, true},
      {"one byte beyond", kRoom + 1, false},
      {"a bomb of 64 MiB", 64 * 1024 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Package(), DeflateBytes(std::string(c.plainSize, '\0')));
    WriteBytes(Output(), "old contents");
    if (c.fits) {
      EXPECT_EQ(Inflate(kRoom), c.plainSize);
    } else {
      EXPECT_THROW(Inflate(kRoom), ZlibError);
      EXPECT_EQ(ReadBytes(Output()), "old contents");
    }
  }
}

// The publisher's packages: files of any size, packed chunk by chunk.
TEST_F(InflateFileTest, DeflatedFilesInflateToTheirBytes) {
  const std::filesystem::path source = dir_.Path() / "source";
  const struct {
    const char* name;
    std::string plain;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"larger than a chunk", SampleText(700 * 1024 + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(source, c.plain);
    DeflateFile(source, Package());
    EXPECT_EQ(Inflate(), c.plain.size());
    EXPECT_EQ(ReadBytes(Output()), c.plain);
  }
  // Here the source is missing; in the next line it still exists from the loop, so that failure
  // comes from the target's missing directory.
  EXPECT_THROW(DeflateFile(dir_.Path() / "missing", Package()), std::runtime_error);
  EXPECT_THROW(DeflateFile(source, dir_.Path() / "missing" / "a.Zzip"), std::runtime_error);
}

TEST_F(InflateFileTest, MissingPackageOrUnwritableOutputRaise) {
  EXPECT_THROW(Inflate(), std::runtime_error);
  WriteBytes(Package(), DeflateBytes("abc"));
  // A directory in the output's place makes the writing fail although the package is good.
  std::filesystem::create_directory(Output());
  EXPECT_THROW(Inflate(), std::runtime_error);
}

// The capacity is a limit and not an expected size: 8192 and 100000 both give the 8192 bytes,
// while 8191 raises instead of returning a shortened text.
TEST(InflateBounded, Table) {
  const std::string plain = SampleText(8192);
  const std::string packed = DeflateBytes(plain);
  EXPECT_EQ(InflateBounded(packed, 8192), plain);
  EXPECT_EQ(InflateBounded(packed, 100000), plain);
  EXPECT_EQ(InflateBounded(DeflateBytes(""), 8192), "");
  // As uncompress() does, bytes after the stream's end are not looked at.
  EXPECT_EQ(InflateBounded(packed + "pad", 8192), plain);

  struct Case {
    const char* name;
    std::string bytes;
    std::size_t capacity;
  };
  std::string badCheck = packed;
  badCheck.back() = static_cast<char>(badCheck.back() ^ 0x01);
  const Case cases[] = {
      {"one byte too many", packed, 8191},
      {"cut short", packed.substr(0, packed.size() - 1), 8192},
      {"empty", "", 8192},
      {"bad Adler-32", badCheck, 8192},
      {"not zlib", "\x1F\x8B\x08\x00 plain", 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(InflateBounded(c.bytes, c.capacity), ZlibError);
  }
}

TEST(ZlibDeflater, InputInPartsMakesOneStream) {
  const std::string plain = SampleText(300000);
  ZlibDeflater deflater(Z_BEST_SPEED);
  std::string packed;
  // 300000 bytes make four parts of 70000 and a last one of 20000, since substr stops at the end.
  for (std::size_t at = 0; at < plain.size(); at += 70000) {
    deflater.Deflate(std::string_view(plain).substr(at, 70000), false, packed);
  }
  // The end is announced in a call without input, which must still write out whatever the deflater
  // holds back.
  deflater.Deflate({}, true, packed);
  EXPECT_EQ(InflateBounded(packed, plain.size()), plain);
}

TEST(ZlibInflater, FedOneByteAtATime) {
  const std::string plain = SampleText(5000);
  const std::string packed = DeflateBytes(plain);
  ZlibInflater inflater;
  std::string out;
  // Seven bytes of output fill up often, so the inflater must also carry pending output from call
  // to call.
  unsigned char buffer[7];
  std::size_t pos = 0;
  ZlibInflater::Status status = ZlibInflater::Status::Ok;
  while (status == ZlibInflater::Status::Ok) {
    // Once the input is used up the loop goes on with none, to drain the remaining output until
    // End.
    const std::size_t available = pos < packed.size() ? 1 : 0;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    status = inflater.Inflate(reinterpret_cast<const unsigned char*>(packed.data()) + pos,
                              available, consumed, buffer, sizeof buffer, produced);
    out.append(reinterpret_cast<char*>(buffer), produced);
    pos += consumed;
    // A call that returns Ok without moving either side would repeat forever, so it fails the
    // test.
    ASSERT_TRUE(consumed > 0 || produced > 0 || status != ZlibInflater::Status::Ok) << "stalled";
  }
  EXPECT_EQ(status, ZlibInflater::Status::End);
  EXPECT_EQ(out, plain);
}

}  // namespace
}  // namespace pellucid
