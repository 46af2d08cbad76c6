// Patches: round trips over generated data, and the reader against damaged and hostile patches.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "patch/LargeBlocks.h"
#include "patch/Patch.h"
#include "patch/PatchDiff.h"
#include "patch/PatchFormat.h"
#include "tests/patch/PatchErrorName.h"

namespace {

using namespace pellucid;
using pellucid::test::ErrorName;

// The engine's sequence is fixed by the C++ standard, so a size and seed give the same bytes on
// each platform and in each run. A failing case can therefore be repeated exactly, and two
// different seeds stand for unrelated data.
std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

// Machine-code-like data: records that hold addresses, so that moving the records changes
// bytes everywhere, as relocation does in a rebuilt executable.
std::string Records(std::size_t count, std::uint32_t shift) {
  std::string out;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The shift is added to each address alike, so two runs with different shifts differ by one
    // constant. Record 2 holds 0x401030 with shift 0 and 0x402030 with shift 0x1000.
    const std::uint32_t address = 0x401000 + i * 24 + shift;
    out += "\x48\x8b\x05";
    out.append(reinterpret_cast<const char*>(&address), 4);
    out += "\xe8\x00\x00\x00\x00\x89\xc7\x31\xc0\xc3\x90\x90\x90\x90\x90\x90\x90";
  }
  return out;
}

// A folder of its own for the file form of the reader, removed with the test.
class TScratch {
 public:
  // The process id keeps test processes running side by side apart, and the counter keeps several
  // folders of one process apart.
  TScratch()
      : Dir(std::filesystem::temp_directory_path() /
            ("patch_tests-" + std::to_string(::getpid()) + "-" + std::to_string(Count++))) {
    std::filesystem::create_directories(Dir);
  }
  ~TScratch() { std::filesystem::remove_all(Dir); }
  std::filesystem::path Write(const char* name, const std::string& bytes) const {
    // The stream is a temporary, destroyed at the end of this statement. The file is thus flushed
    // and closed before its path is returned and a reader opens it.
    std::ofstream(Dir / name, std::ios::binary | std::ios::trunc) << bytes;
    return Dir / name;
  }
  // A file that cannot be opened reads as an empty string, so a comparison against an empty target
  // does not prove that the file exists.
  std::string Read(const char* name) const {
    std::ifstream in(Dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  const std::filesystem::path Dir;

 private:
  // Shared by all objects in the process and only ever raised, so that no folder name comes back
  // within one run.
  static inline int Count = 0;
};

// Both forms of the reader, which must agree; the file form's output when it succeeds.
TPatchResult ApplyBoth(const std::string& base, const std::string& patch, std::string& out) {
  // The returned result and the bytes in out come from the in-memory form; the file form serves as
  // the check on it. The checks here are EXPECT because the ASSERT macros return without a value
  // and so need a void function.
  const TScratch scratch;
  const TPatchResult inMemory = ApplyPatch(base, patch, out);
  const TPatchResult fromFiles = ApplyPatchFile(scratch.Write("base", base),
                                                scratch.Write("patch", patch), scratch.Dir / "out");
  // Only the error codes have to match. The detail texts may differ between the two forms and are
  // printed when the codes disagree.
  EXPECT_EQ(inMemory.Error, fromFiles.Error) << inMemory.Detail << " / " << fromFiles.Detail;
  if (inMemory.Error == TPatchError::None && fromFiles.Error == TPatchError::None) {
    EXPECT_TRUE(scratch.Read("out") == out) << "the two forms wrote other bytes";
  }
  // Holds in both directions: a success carries no detail, and each refusal has to explain itself.
  EXPECT_EQ(inMemory.Error == TPatchError::None, inMemory.Detail.empty()) << inMemory.Detail;
  return inMemory;
}

// A fatal failure in here returns from this helper only, so the caller's loop still goes on to its
// next pair.
void ExpectRoundTrip(const std::string& base, const std::string& target) {
  const std::string patch = MakePatch(base, target);
  EXPECT_EQ(PatchTargetSize(patch), target.size());
  // Starts filled so that a reader that appends, or leaves the string alone for an empty target,
  // is caught: the "both empty" pair must turn this into "".
  std::string out = "left over";
  const TPatchResult result = ApplyBoth(base, patch, out);
  ASSERT_EQ(result.Error, TPatchError::None) << result.Detail;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure, and these
  // run to more than a million bytes.
  EXPECT_TRUE(out == target) << "the applied patch gives other bytes";
}

struct TRoundTrip {
  const char* Name;
  std::string Base;
  std::string Target;
};

TEST(PatchRoundTrip, GeneratedPairs) {
  const std::string random = RandomBytes(200000, 1);
  std::string inserted = random;
  inserted.insert(70000, RandomBytes(5000, 2));
  std::string deleted = random;
  deleted.erase(120000, 30000);
  std::string flipped = random;
  // Inverts the bytes at 0, 997, 1994 and so on up to 199400, which is 201 of the 200000. The
  // changes never line up into a block, yet long equal stretches remain between them.
  for (std::size_t i = 0; i < flipped.size(); i += 997) flipped[i] = static_cast<char>(~flipped[i]);
  // The last 50000 bytes come first and the first 150000 follow, so the patch has to seek
  // backwards in the base to use both parts.
  std::string moved = random.substr(150000) + random.substr(0, 150000);
  const std::vector<TRoundTrip> cases = {
      {"both empty", "", ""},
      {"empty base", "", random.substr(0, 1000)},
      {"empty target", random.substr(0, 1000), ""},
      {"one byte each", "a", "b"},
      {"identical", random, random},
      {"unrelated", random, RandomBytes(150000, 3)},
      {"block inserted", random, inserted},
      {"block deleted", random, deleted},
      {"scattered bytes changed", random, flipped},
      {"halves swapped", random, moved},
      {"target repeats the base", random.substr(0, 3000),
       random.substr(0, 3000) + random.substr(0, 3000)},
      {"runs of zeros", std::string(100000, '\0'),
       std::string(50000, '\0') + "x" + std::string(80000, '\0')},
      {"relocated records", Records(20000, 0), Records(20500, 0x1000).substr(240)},
      {"target of several MiB", random, RandomBytes(1200000, 4) + random},
  };
  for (const TRoundTrip& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectRoundTrip(c.Base, c.Target);
  }
}

// Moved addresses leave small differences at a steady stride; the near-match must absorb them
// instead of sending the changed code again.
TEST(PatchRoundTrip, RelocatedCodeCostsFarLessThanItsSize) {
  const std::string base = Records(20000, 0);
  const std::string target = Records(20000, 0x2000);
  const std::string patch = MakePatch(base, target);
  // Both sides hold the same 20000 records, with each address 0x2000 higher in the target: the
  // first goes from 0x401000 to 0x403000. The patch has to stay below 2 percent of the target's
  // size, a bound that sending the addresses anew would break.
  EXPECT_LT(patch.size(), target.size() / 50);
}

// A target cut from blocks of the base, from anywhere in it (its very end, runs of zeros): the
// matching must find each, leaving no extra bytes and no differences. Few kinds of bytes make
// many suffixes share their first bytes, as in machine code.
TEST(PatchMatching, FindsEveryBlockTheTargetIsCutFrom) {
  std::string letters = RandomBytes(203000, 5);
  for (char& c : letters) c = static_cast<char>(c & 3);
  const std::string base = letters.substr(0, 150000) + std::string(3000, '\0') +
                           letters.substr(150000) + std::string(60, '\0');
  const std::vector<std::pair<std::size_t, std::size_t>> blocks = {
      {base.size() - 100, 100}, {70000, 64},  {150500, 1000}, {0, 300}, {152990, 200}, {120001, 77},
      {base.size() - 64, 64},   {203000, 40}, {99999, 4096},  {1, 50}};
  std::string target;
  for (const auto& [at, size] : blocks) target += base.substr(at, size);
  const TPatchStreams streams = DiffStreams(base, target, kMinGain);
  EXPECT_EQ(streams.Extra.size(), 0u);
  EXPECT_EQ(std::count(streams.Diff.begin(), streams.Diff.end(), '\0'),
            static_cast<std::ptrdiff_t>(target.size()));
}

// Reads eight bytes, lowest first: 2C 01 followed by six zeros gives 0x2C + (0x01 << 8) = 300. The
// cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bits. The caller must make sure that offset + 8 lies within the patch, as the index is not
// checked.
std::uint64_t ReadField(const std::string& patch, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(patch[offset + i])} << (8 * i);
  return value;
}

TPatchError Apply(const std::string& base, const std::string& patch) {
  std::string out;
  return ApplyBoth(base, patch, out).Error;
}

// --- Damaged and foreign patches -------------------------------------------------------------

// Patches of the first version, which updaters go on reading: those already published stay in
// use.
class PatchReader : public ::testing::Test {
 protected:
  const std::string Base = RandomBytes(3000, 7) + Records(100, 0);
  const std::string Target =
      Base.substr(0, 1200) + "new bytes" + Base.substr(1500) + Records(40, 9);
  const std::string Patch = MakeLegacyPatch(Base, Target);

  // The patch with the little-endian field at offset replaced.
  std::string WithField(std::size_t offset, std::uint64_t value, std::size_t bytes) const {
    std::string patch = Patch;
    // Overwrites all the given bytes, zeros included, so nothing of the old value survives: 300 in
    // four bytes becomes 2C 01 00 00. The patch keeps its length, and bytes may be at most 8, the
    // width of value.
    for (std::size_t i = 0; i < bytes; ++i) patch[offset + i] = static_cast<char>(value >> (8 * i));
    return patch;
  }
};

// Byte offsets into the header: the version takes four bytes, the other fields named here eight
// each. The base size ends at 20, and the 32 bytes from there to 52 are the length of a SHA-256
// digest. The tests write at these offsets directly, so a change to the header layout has to be
// carried over here.
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kBaseSizeAt = 12;
constexpr std::size_t kTargetSizeAt = 52;
constexpr std::size_t kControlLengthAt = 60;
constexpr std::size_t kDiffLengthAt = 68;

TEST_F(PatchReader, RefusesEveryTruncation) {
  for (std::size_t size = 0; size < Patch.size(); ++size) {
    SCOPED_TRACE(size);
    // Nothing at all is not recognised as a patch, but even a single byte that matches the start
    // of the magic counts as a patch cut short.
    const TPatchError expected = size == 0 ? TPatchError::NotAPatch : TPatchError::Damaged;
    EXPECT_STREQ(ErrorName(Apply(Base, Patch.substr(0, size))), ErrorName(expected));
  }
}

TEST_F(PatchReader, HeaderTable) {
  std::string otherBase = Base;
  otherBase[2000] = static_cast<char>(otherBase[2000] ^ 1);
  std::string wrongMagic = Patch;
  wrongMagic[0] = 'Q';
  const struct {
    const char* Name;
    std::string Base;
    std::string Patch;
    TPatchError Expected;
  } cases[] = {
      // --- foreign data
      {"wrong magic", Base, wrongMagic, TPatchError::NotAPatch},
      {"a zip file", Base, "PK\x03\x04" + Patch.substr(4), TPatchError::NotAPatch},
      {"version 0", Base, WithField(kVersionAt, 0, 4), TPatchError::UnknownVersion},
      {"version 3", Base, WithField(kVersionAt, 3, 4), TPatchError::UnknownVersion},
      // --- another base
      {"same size, one byte differs", otherBase, Patch, TPatchError::WrongBase},
      {"one byte shorter", Base.substr(1), Patch, TPatchError::WrongBase},
      {"empty base", "", Patch, TPatchError::WrongBase},
      {"base size field changed", Base, WithField(kBaseSizeAt, Base.size() + 1, 8),
       TPatchError::WrongBase},
      // --- limits
      {"target over 1 GiB", Base, WithField(kTargetSizeAt, kMaxPatchTarget + 1, 8),
       TPatchError::TooLarge},
      {"target of 2^64-1", Base, WithField(kTargetSizeAt, ~std::uint64_t{0}, 8),
       TPatchError::TooLarge},
      // --- lengths that do not add up
      {"control past the end", Base, WithField(kControlLengthAt, Patch.size(), 8),
       TPatchError::Damaged},
      {"control of 2^64-1", Base, WithField(kControlLengthAt, ~std::uint64_t{0}, 8),
       TPatchError::Damaged},
      {"diff one byte longer", Base,
       WithField(kDiffLengthAt, ReadField(Patch, kDiffLengthAt) + 1, 8), TPatchError::Damaged},
      {"diff one byte shorter", Base,
       WithField(kDiffLengthAt, ReadField(Patch, kDiffLengthAt) - 1, 8), TPatchError::Damaged},
      {"a byte after the streams", Base, Patch + "x", TPatchError::Damaged},
      {"target one byte smaller", Base, WithField(kTargetSizeAt, Target.size() - 1, 8),
       TPatchError::Damaged},
      {"target one byte larger", Base, WithField(kTargetSizeAt, Target.size() + 1, 8),
       TPatchError::Damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_STREQ(ErrorName(Apply(c.Base, c.Patch)), ErrorName(c.Expected));
  }
}

TEST_F(PatchReader, TargetSizeNeedsOnlyMagicAndVersion) {
  EXPECT_EQ(PatchTargetSize(Patch), Target.size());
  EXPECT_EQ(PatchTargetSize(WithField(kTargetSizeAt, kMaxPatchTarget + 1, 8)), kMaxPatchTarget + 1);
  EXPECT_EQ(PatchTargetSize(WithField(kControlLengthAt, ~std::uint64_t{0}, 8)), Target.size());
  EXPECT_EQ(PatchTargetSize(WithField(kVersionAt, 3, 4)), std::nullopt);
  EXPECT_EQ(PatchTargetSize("not a patch at all, but long enough to hold a whole header ......."),
            std::nullopt);
  EXPECT_EQ(PatchTargetSize(Patch.substr(0, 20)), std::nullopt);
}

// Whatever single byte changes, the reader either refuses or still yields the exact target
// (a byte the format does not depend on); it never hands back other bytes.
TEST_F(PatchReader, NoSingleByteChangeYieldsOtherBytes) {
  for (std::size_t i = 0; i < Patch.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and all eight. None is zero, so the byte
    // really differs in each round.
    for (const int mask : {0x01, 0x80, 0xFF}) {
      std::string patch = Patch;
      patch[i] = static_cast<char>(patch[i] ^ mask);
      std::string out;
      // Uses the in-memory form alone, since this runs three times for each byte of the patch and
      // the file form would write a folder each time.
      if (ApplyPatch(Base, patch, out).Error == TPatchError::None) {
        ASSERT_TRUE(out == Target) << "byte " << i << " xor " << int{mask};
      }
    }
  }
}

TEST(PatchFile, FilesThatCannotBeUsed) {
  const TScratch scratch;
  const std::filesystem::path base = scratch.Write("base", "base bytes");
  const std::filesystem::path patch = scratch.Write("patch", MakePatch("base bytes", "target"));
  const std::filesystem::path missing = scratch.Dir / "missing";
  const std::filesystem::path out = scratch.Dir / "out";
  const struct {
    const char* Name;
    std::filesystem::path Base;
    std::filesystem::path Patch;
    std::filesystem::path Out;
    // A refusal must point to the path at fault, not merely say that some file failed.
    std::filesystem::path Named;  // the file the detail must name
  } cases[] = {
      {"no base", missing, patch, out, missing},
      {"no patch", base, missing, out, missing},
      {"output in a missing folder", base, patch, missing / "out", missing / "out"},
      {"output is a folder", base, patch, scratch.Dir, scratch.Dir},
      {"output is the base", base, patch, base, base},
      {"output is the patch", base, patch, patch, patch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TPatchResult result = ApplyPatchFile(c.Base, c.Patch, c.Out);
    EXPECT_STREQ(ErrorName(result.Error), "FileError");
    EXPECT_NE(result.Detail.find(c.Named.string()), std::string::npos) << result.Detail;
  }
  // Has to follow the table: it uses the same base and patch that two rows named as their output.
  // Success here shows that those refusals left both files unharmed.
  EXPECT_EQ(ApplyPatchFile(base, patch, out).Error, TPatchError::None);
  EXPECT_EQ(scratch.Read("out"), "target");
}

// --- Hostile streams behind a valid header ---------------------------------------------------

std::string Frame(std::string_view bytes) {
  // The bound is the worst case for this input size, so compression cannot run out of room; the
  // string is then cut to the real size. Empty input still gives a complete frame, so Frame("") is
  // not an empty stream.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// Three numbers make one step: the seek in the base, the count of diff bytes, then the count of
// extra bytes. The seek is signed and goes through ZigZag first, because PutNumber is given
// unsigned values.
std::string Steps(std::initializer_list<std::uint64_t> numbers) {
  std::string out;
  for (const std::uint64_t n : numbers) PutNumber(out, n);
  return out;
}

std::string Assemble(std::string_view base, std::uint64_t targetSize, const std::string& control,
                     const std::string& diff, const std::string& extra) {
  TPatchHeader header;
  header.BaseSize = base.size();
  header.BaseSha256 = Sha256Of(base);
  header.TargetSize = targetSize;
  header.Version = kLegacyPatchVersion;
  header.Control.Bytes = control;
  header.Diff.Bytes = diff;
  header.Extra.Bytes = extra;
  return WritePatchHeader(header) + control + diff + extra;
}

TEST(PatchStreams, HostileStepsTable) {
  const std::string base = "abcdefgh";
  // A diff byte of zero leaves the base byte as it is, so the diff contents are harmless and only
  // the lengths and seeks are on trial.
  const std::string zeros(16, '\0');
  // A raw-block frame whose header asks for a 128 MiB window.
  const std::string hugeWindow("\x28\xb5\x2f\xfd\x00\x88\x09\x00\x00x", 10);
  // The bounds are missed narrowly: seek 4 plus 5 diff bytes ends at 9 in a base of 8. In "extra
  // of 2^64-1", 2 plus that count wraps round to 1 in 64 bits, so a check on the plain sum would
  // let it pass; the count has to be compared with the room left.
  const struct {
    const char* Name;
    std::uint64_t TargetSize;
    std::string Control;
    std::string Diff;
    std::string Extra;
  } cases[] = {
      {"seek before the base", 8, Frame(Steps({ZigZag(-1), 1, 7})), Frame(zeros.substr(0, 1)),
       Frame("1234567")},
      {"seek past the base", 8, Frame(Steps({ZigZag(9), 0, 8})), Frame(""), Frame("12345678")},
      {"seek of -2^63", 8, Frame(Steps({ZigZag(INT64_MIN), 0, 8})), Frame(""), Frame("12345678")},
      {"diff past the base", 8, Frame(Steps({ZigZag(4), 5, 3})), Frame(zeros.substr(0, 5)),
       Frame("123")},
      {"diff past the target", 4, Frame(Steps({0, 5, 0})), Frame(zeros.substr(0, 5)), Frame("")},
      {"extra past the target", 8, Frame(Steps({0, 2, 7})), Frame(zeros.substr(0, 2)),
       Frame("1234567")},
      {"extra of 2^64-1", 8, Frame(Steps({0, 2, ~std::uint64_t{0}})), Frame(zeros.substr(0, 2)),
       Frame("123456")},
      {"a step that writes nothing", 8, Frame(Steps({0, 0, 0, 0, 8, 0})), Frame(zeros.substr(0, 8)),
       Frame("")},
      {"control ends early", 8, Frame(Steps({0, 4, 0})), Frame(zeros.substr(0, 8)), Frame("")},
      {"number over 64 bits", 8, Frame(std::string(11, '\xff')), Frame(""), Frame("")},
      {"control holds one more step", 8, Frame(Steps({0, 8, 0, 0, 0, 1})),
       Frame(zeros.substr(0, 8)), Frame("x")},
      {"diff stream too short", 8, Frame(Steps({0, 8, 0})), Frame(zeros.substr(0, 6)), Frame("")},
      {"extra stream too long", 8, Frame(Steps({0, 8, 0})), Frame(zeros.substr(0, 8)), Frame("x")},
      {"diff is no zstd frame", 8, Frame(Steps({0, 8, 0})), zeros.substr(0, 8), Frame("")},
      {"two frames in one stream", 8, Frame(Steps({0, 8, 0})),
       Frame(zeros.substr(0, 4)) + Frame(zeros.substr(0, 4)), Frame("")},
      {"frame cut short", 8, Frame(Steps({0, 8, 0})), Frame(zeros.substr(0, 8)).substr(0, 9),
       Frame("")},
      {"window over the cap", 1, Frame(Steps({0, 0, 1})), Frame(""), hugeWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_STREQ(ErrorName(Apply(base, Assemble(base, c.TargetSize, c.Control, c.Diff, c.Extra))),
                 "Damaged");
  }
  // The builder itself makes patches the reader takes.
  std::string out;
  // Guards the table above: if Assemble produced broken patches, each row would be refused for the
  // wrong reason and still pass. The seek of 2 lands on "c", three zero diff bytes keep "cde", and
  // the extra stream adds "XY", which makes the promised 5 bytes.
  EXPECT_EQ(ApplyPatch(base,
                       Assemble(base, 5, Frame(Steps({ZigZag(2), 3, 2})), Frame(zeros.substr(0, 3)),
                                Frame("XY")),
                       out)
                .Error,
            TPatchError::None);
  EXPECT_EQ(out, "cdeXY");
}

// The reader's large blocks, around the sizes where they go to huge pages, hold every byte
// asked for; sizes that cannot be had are refused rather than wrapped around.
TEST(LargeBlocks, HoldWhatIsAskedAndRefuseWhatCannotBe) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const std::size_t size :
       {std::size_t{1}, kMiB - 1, kMiB, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 5 * kMiB}) {
    SCOPED_TRACE(size);
    const std::unique_ptr<char, TFreeLarge> block(static_cast<char*>(AllocateLarge(size)));
    ASSERT_NE(block, nullptr);
    std::memset(block.get(), 0x5A, size);
    EXPECT_EQ(block.get()[size - 1], 0x5A);
  }
  EXPECT_EQ(AllocateLarge(static_cast<std::size_t>(-1)), nullptr);
  EXPECT_EQ(kLargeBlocks.alloc(nullptr, static_cast<std::size_t>(-1) / 2 + 1, 2), nullptr);
}

}  // namespace
