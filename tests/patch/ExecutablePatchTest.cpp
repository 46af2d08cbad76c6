// Patches between executables: round trips over a program the build compiles at two versions
// as PE32+, PE32 and ELF x86-64, and the reader of the second format against damaged and
// hostile patches.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>

#include "patch/Executable.h"
#include "patch/Instructions.h"
#include "patch/Patch.h"
#include "patch/PatchDiff.h"
#include "patch/PatchFormat.h"
#include "patch/References.h"
#include "tests/patch/PatchErrorName.h"

namespace {

using namespace pellucid;
using pellucid::test::ErrorName;

std::string Program(const std::string& name) {
  std::ifstream in(std::filesystem::path(PATCH_PROGRAMS_DIR) / name, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

TPatchError Apply(const std::string& base, const std::string& patch) {
  std::string out;
  const TPatchResult result = ApplyPatch(base, patch, out);
  EXPECT_EQ(result.Error == TPatchError::None, result.Detail.empty()) << result.Detail;
  return result.Error;
}

// Header fields of the second version.
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kTargetSizeAt = 52;
constexpr std::size_t kTargetShaAt = 60;
constexpr std::size_t kKindAt = 92;
constexpr std::size_t kCodingAt[] = {93, 98, 103, 108};  // control, diff, extra, corrections
constexpr std::size_t kLengthAt[] = {94, 99, 104, 109};

std::uint64_t Field(const std::string& patch, std::size_t offset, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(patch[offset + i])} << (8 * i);
  }
  return value;
}

std::string WithField(std::string patch, std::size_t offset, std::uint64_t value,
                      std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) patch[offset + i] = static_cast<char>(value >> (8 * i));
  return patch;
}

// --- Round trips ------------------------------------------------------------------------------

TEST(ExecutablePatch, RoundTripsOverProgramsOfEachKind) {
  const struct {
    const char* Form;
    TExecutableKind Kind;
  } forms[] = {{"pe64", TExecutableKind::Pe32Plus},
               {"pe32", TExecutableKind::Pe32},
               {"elf", TExecutableKind::Elf64}};
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("patch_exe_tests-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  for (const auto& form : forms) {
    const std::string one = Program(std::string("program-1.") + form.Form);
    const std::string two = Program(std::string("program-2.") + form.Form);
    ASSERT_NE(one, two);
    for (const auto& [name, base, target] :
         {std::tuple{"forwards", &one, &two}, std::tuple{"backwards", &two, &one},
          std::tuple{"identical", &one, &one}}) {
      SCOPED_TRACE(std::string(form.Form) + " " + name);
      const std::string patch = MakePatch(*base, *target);
      EXPECT_EQ(Field(patch, kVersionAt, 4), kPatchVersion);
      EXPECT_EQ(Field(patch, kKindAt, 1), static_cast<std::uint64_t>(form.Kind));
      std::string out;
      const TPatchResult result = ApplyPatch(*base, patch, out);
      ASSERT_EQ(result.Error, TPatchError::None) << result.Detail;
      EXPECT_TRUE(out == *target) << "the applied patch gives other bytes";
      std::ofstream(scratch / "base", std::ios::binary | std::ios::trunc) << *base;
      std::ofstream(scratch / "patch", std::ios::binary | std::ios::trunc) << patch;
      ASSERT_EQ(ApplyPatchFile(scratch / "base", scratch / "patch", scratch / "out").Error,
                TPatchError::None);
      std::ifstream in(scratch / "out", std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == *target);
      // The references are what makes the patch smaller than the plain construction's.
      if (base != target) {
        EXPECT_LT(patch.size(), MakeLegacyPatch(*base, *target).size());
      }
    }
  }
  std::filesystem::remove_all(scratch);
}

TEST(ExecutablePatch, FindsTheReferencesOfEachKind) {
  for (const char* form : {"pe64", "pe32", "elf"}) {
    SCOPED_TRACE(form);
    const std::string file = Program(std::string("program-1.") + form);
    const std::optional<TExecutable> exe = ReadExecutable(file);
    ASSERT_TRUE(exe);
    const std::vector<TReference> references = FindReferences(*exe, file);
    std::size_t relative = 0;
    std::size_t inside = 0;
    for (const TReference& r : references) {
      relative += r.Relative ? 1 : 0;
      if (exe->OffsetOf(TargetOf(*exe, r, ReferenceValue(file, r)))) ++inside;
    }
    EXPECT_GT(relative, 50u);
    // Pointers come from the relocation table (the program has tables of them); most
    // references land on the file's own bytes (the others on memory it does not hold, such as
    // zeroed data).
    EXPECT_GT(references.size() - relative, 10u);
    if (exe->Kind == TExecutableKind::Elf64) {
      EXPECT_EQ(TableReferences(*exe, file).size(), 2 * exe->Slots.size());
    }
    EXPECT_GT(inside * 2, references.size());
  }
}

// However a code section is split among sweeps, the references are those of one sweep: over
// the programs of each kind, and over the same with their code replaced by random bytes, where
// the sweeps meet at odd places and find their way back to one instruction stream late.
TEST(ExecutablePatch, SweepsInStretchesFindWhatOneSweepFinds) {
  std::mt19937 random(30);
  for (const char* form : {"pe64", "pe32", "elf"}) {
    const std::string program = Program(std::string("program-2.") + form);
    const std::optional<TExecutable> exe = ReadExecutable(program);
    ASSERT_TRUE(exe);
    // Forms learnt from the other version, as a reader learns them from the base.
    const std::string earlier = Program(std::string("program-1.") + form);
    const std::optional<TExecutable> earlierExe = ReadExecutable(earlier);
    ASSERT_TRUE(earlierExe);
    const TInstructionDecoder forms = LearnForms(*earlierExe, earlier, 1 << 20);
    std::string scrambled = program;
    for (const TSection& section : exe->Sections) {
      if (!section.Code) continue;
      for (std::uint64_t i = section.FileOffset; i < section.FileOffset + section.FileSize; ++i) {
        scrambled[i] = static_cast<char>(random());
      }
    }
    using TNamed = std::pair<const char*, const std::string*>;
    for (const auto& [name, file] : {TNamed{"code", &program}, TNamed{"random", &scrambled}}) {
      SCOPED_TRACE(std::string(form) + " " + name);
      const std::optional<TExecutable> fileExe = ReadExecutable(*file);
      ASSERT_TRUE(fileExe);
      const std::vector<TReference> one = FindReferences(*fileExe, *file);
      EXPECT_GT(one.size(), 50u);
      for (const TSweeps& sweeps : {TSweeps{2, 1, 64}, TSweeps{3, 4, 4096}, TSweeps{4, 64, 64},
                                    TSweeps{2, 200, 64}, TSweeps{4}, TSweeps{3, 64, 64, &forms}}) {
        EXPECT_TRUE(FindReferences(*fileExe, *file, sweeps) == one)
            << sweeps.Threads << " threads, " << sweeps.StretchesPerThread
            << " stretches each of at least " << sweeps.MinStretch << " bytes";
      }
    }
  }
}

// The forms the decoder remembers answer as Zydis itself does, at every offset of random bytes
// (odd instructions of every encoding) and along the sweep of real code.
TEST(InstructionDecoder, RemembersWhatZydisSays) {
  std::mt19937 random(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // A 3DNow! instruction's opcode follows its displacement: one with each.
  std::string amd;
  for (int suffix = 0; suffix < 256; ++suffix)
    amd += std::string("\x0F\x0F\x41\x08", 4) + char(suffix);
  const struct {
    const char* Name;
    bool Wide;
    std::string Bytes;
    bool EveryOffset;
  } cases[] = {
      {"random bytes as x64", true, noise, true},
      {"random bytes as x86", false, noise, true},
      {"3DNow! as x64", true, amd, true},
      {"3DNow! as x86", false, amd, true},
      {"PE32+ program", true, Program("program-1.pe64"), false},
      {"PE32 program", false, Program("program-1.pe32"), false},
      {"ELF program", true, Program("program-1.elf"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TInstructionDecoder decoder(c.Wide);
    std::size_t mismatches = 0;
    std::size_t decoded = 0;
    for (std::size_t at = 0; at < c.Bytes.size();) {
      // Random bytes are cut at every length, to meet forms too long for what is left.
      const std::size_t left = c.EveryOffset
                                   ? std::min<std::size_t>(c.Bytes.size() - at, 1 + at % 20)
                                   : c.Bytes.size() - at;
      TInstruction remembered;
      TInstruction alone;
      const bool found = decoder.Decode(c.Bytes.data() + at, left, remembered);
      const bool foundAlone = decoder.DecodeAlone(c.Bytes.data() + at, left, alone);
      if (found != foundAlone || (found && !(remembered == alone))) ++mismatches;
      decoded += found ? 1 : 0;
      at += c.EveryOffset || !found ? 1 : remembered.Length;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(decoded, c.Bytes.size() / 16);
  }
}

// An updater that knows only the first version refuses the second by its number, with the
// error its caller answers by fetching the package.
TEST(ExecutablePatch, FirstVersionReaderRefusesTheSecond) {
  const std::string patch = MakePatch(Program("program-1.elf"), Program("program-2.elf"));
  TPatchHeader header;
  const TPatchResult result = ReadPatchHeader(patch, header, kLegacyPatchVersion);
  EXPECT_STREQ(ErrorName(result.Error), "UnknownVersion");
  EXPECT_NE(result.Detail.find("version 2, this reader knows 1"), std::string::npos)
      << result.Detail;
  EXPECT_EQ(ReadPatchHeader(MakeLegacyPatch("abc", "abd"), header, kLegacyPatchVersion).Error,
            TPatchError::None);
}

// --- The reader against damaged patches -------------------------------------------------------

class ExecutableReader : public ::testing::Test {
 protected:
  const std::string Base = Program("program-1.elf");
  const std::string Target = Program("program-2.elf");
  const std::string Patch = MakePatch(Base, Target);
};

TEST_F(ExecutableReader, RefusesEveryTruncation) {
  ASSERT_EQ(Field(Patch, kKindAt, 1), static_cast<std::uint64_t>(TExecutableKind::Elf64));
  for (std::size_t size = 0; size < Patch.size(); ++size) {
    SCOPED_TRACE(size);
    const TPatchError expected = size == 0 ? TPatchError::NotAPatch : TPatchError::Damaged;
    EXPECT_STREQ(ErrorName(Apply(Base, Patch.substr(0, size))), ErrorName(expected));
  }
}

TEST_F(ExecutableReader, HeaderTable) {
  const std::string pe = Program("program-1.pe64");
  const std::uint64_t diffLength = Field(Patch, kLengthAt[1], 4);
  const struct {
    const char* Name;
    std::string Base;
    std::string Patch;
    TPatchError Expected;
  } cases[] = {
      {"version 3", Base, WithField(Patch, kVersionAt, 3, 4), TPatchError::UnknownVersion},
      {"target over 1 GiB", Base, WithField(Patch, kTargetSizeAt, kMaxPatchTarget + 1, 8),
       TPatchError::TooLarge},
      {"target one byte smaller", Base, WithField(Patch, kTargetSizeAt, Target.size() - 1, 8),
       TPatchError::Damaged},
      {"target one byte larger", Base, WithField(Patch, kTargetSizeAt, Target.size() + 1, 8),
       TPatchError::Damaged},
      {"other target digest", Base,
       WithField(Patch, kTargetShaAt, Field(Patch, kTargetShaAt, 1) ^ 1, 1), TPatchError::Damaged},
      // --- the base
      {"another executable", pe, Patch, TPatchError::WrongBase},
      {"kind PE32 for an ELF base", Base, WithField(Patch, kKindAt, 1, 1), TPatchError::WrongBase},
      {"kind PE32+ for an ELF base", Base, WithField(Patch, kKindAt, 2, 1), TPatchError::WrongBase},
      {"unknown kind", Base, WithField(Patch, kKindAt, 4, 1), TPatchError::Damaged},
      {"plain patch with corrections", Base, WithField(Patch, kKindAt, 0, 1), TPatchError::Damaged},
      // --- codings and lengths
      {"coding 1", Base, WithField(Patch, kCodingAt[0], 1, 1), TPatchError::Damaged},
      {"coding 11", Base, WithField(Patch, kCodingAt[1], 11, 1), TPatchError::Damaged},
      {"coding 24", Base, WithField(Patch, kCodingAt[2], 24, 1), TPatchError::Damaged},
      {"codings swapped", Base,
       WithField(Patch, kCodingAt[1], Field(Patch, kCodingAt[1], 1) == 0 ? 20 : 0, 1),
       TPatchError::Damaged},
      {"smaller dictionary", Base,
       WithField(Patch, kCodingAt[1], Field(Patch, kCodingAt[1], 1) == 0 ? 12 : 0, 1),
       TPatchError::Damaged},
      {"control past the end", Base, WithField(Patch, kLengthAt[0], Patch.size(), 4),
       TPatchError::Damaged},
      {"corrections of 2^32-1", Base, WithField(Patch, kLengthAt[3], 0xFFFFFFFFu, 4),
       TPatchError::Damaged},
      {"diff one byte longer", Base, WithField(Patch, kLengthAt[1], diffLength + 1, 4),
       TPatchError::Damaged},
      {"diff one byte shorter", Base, WithField(Patch, kLengthAt[1], diffLength - 1, 4),
       TPatchError::Damaged},
      {"a byte after the streams", Base, Patch + "x", TPatchError::Damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_STREQ(ErrorName(Apply(c.Base, c.Patch)), ErrorName(c.Expected));
  }
}

// Whatever single byte changes, the reader either refuses or still yields the exact target.
TEST_F(ExecutableReader, NoSingleByteChangeYieldsOtherBytes) {
  for (std::size_t i = 0; i < Patch.size(); ++i) {
    for (const int mask : {0x01, 0xFF}) {
      std::string patch = Patch;
      patch[i] = static_cast<char>(patch[i] ^ mask);
      std::string out;
      if (ApplyPatch(Base, patch, out).Error == TPatchError::None) {
        ASSERT_TRUE(out == Target) << "byte " << i << " xor " << mask;
      }
    }
  }
}

// --- Hostile streams behind a valid header ----------------------------------------------------

std::string Frame(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

std::string Numbers(std::initializer_list<std::uint64_t> numbers, std::size_t zeros = 0) {
  std::string out;
  for (const std::uint64_t n : numbers) PutNumber(out, n);
  return out + std::string(zeros, '\0');
}

// A patch from base to target whose streams are given, with the base's kind in its header.
std::string Assemble(const std::string& base, const std::string& target, std::uint64_t targetSize,
                     const std::string& control, const std::string& diff, const std::string& extra,
                     const std::string& corrections) {
  const std::optional<TExecutable> exe = ReadExecutable(base);
  EXPECT_TRUE(exe);
  TPatchHeader header;
  header.BaseSize = base.size();
  header.BaseSha256 = Sha256Of(base);
  header.TargetSize = targetSize;
  header.TargetSha256 = Sha256Of(target);
  header.Kind = exe->Kind;
  header.Control.Bytes = control;
  header.Diff.Bytes = diff;
  header.Extra.Bytes = extra;
  header.Corrections.Bytes = corrections;
  return WritePatchHeader(header) + control + diff + extra + corrections;
}

TEST(ExecutableStreams, HostileStreamsTable) {
  const std::string base = Program("program-1.elf");
  const std::optional<TExecutable> exe = ReadExecutable(base);
  ASSERT_TRUE(exe);
  // The relocation table's addresses come first, then the references.
  const std::size_t count = TableReferences(*exe, base).size() + FindReferences(*exe, base).size();
  const std::uint64_t size = base.size();
  const std::string copy = Frame(Numbers({0, size, 0}));
  const std::string zeros = Frame(std::string(size, '\0'));
  std::string oneByteSteps;
  for (std::uint64_t i = 0; i < size; ++i) {
    PutNumber(oneByteSteps, 0);
    PutNumber(oneByteSteps, 1);
    PutNumber(oneByteSteps, 0);
  }
  const struct {
    const char* Name;
    std::string Control;
    std::string Diff;
    std::string Extra;
    std::string Corrections;
  } cases[] = {
      {"one correction short", copy, zeros, Frame(""), Frame(Numbers({}, count - 1))},
      {"one correction more", copy, zeros, Frame(""), Frame(Numbers({}, count + 1))},
      {"no correction stream", copy, zeros, Frame(""), ""},
      {"correction over 64 bits", copy, zeros, Frame(""),
       Frame(Numbers({}, count - 1) + std::string(11, '\xff'))},
      {"correction stream is no frame", copy, zeros, Frame(""), std::string(count, '\0')},
      {"seek past the base", Frame(Numbers({ZigZag(1), size, 0})), zeros, Frame(""),
       Frame(Numbers({}, count))},
      {"diff past the base", Frame(Numbers({ZigZag(16), size - 8, 8})),
       Frame(std::string(size - 8, '\0')), Frame("12345678"), Frame(Numbers({}, count))},
      {"more steps than allowed", Frame(oneByteSteps), zeros, Frame(""), Frame(Numbers({}, count))},
      {"the target is no executable", Frame(Numbers({0, 0, size})), Frame(""),
       Frame(std::string(size, 'x')), Frame("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_STREQ(ErrorName(Apply(
                     base, Assemble(base, base, size, c.Control, c.Diff, c.Extra, c.Corrections))),
                 "Damaged");
  }
  // The builder makes patches the reader takes: the base again, its references predicted.
  std::string out;
  ASSERT_EQ(
      ApplyPatch(base,
                 Assemble(base, base, size, copy, zeros, Frame(""), Frame(Numbers({}, count))), out)
          .Error,
      TPatchError::None);
  EXPECT_TRUE(out == base);
  // A correction may point a reference anywhere, inside either file or outside both: only that
  // reference's bytes change.
  const TReference last = FindReferences(*exe, base).back();
  std::string moved = base;
  SetReferenceValue(moved.data(), last, ReferenceValue(base, last) + (std::uint64_t{1} << 30));
  std::string far;
  PutNumber(far, ZigZag(std::int64_t{1} << 30));
  ASSERT_EQ(ApplyPatch(base,
                       Assemble(base, moved, size, copy, zeros, Frame(""),
                                Frame(Numbers({}, count - 1) + far)),
                       out)
                .Error,
            TPatchError::None);
  EXPECT_TRUE(out == moved);
}

// Layouts that do not add up are no executables, and the plain construction serves them.
TEST(ExecutableLayout, DamagedHeadersTable) {
  const std::string pe = Program("program-1.pe64");
  const std::string elf = Program("program-1.elf");
  const std::uint64_t peHeader = Field(pe, 0x3C, 4);
  const std::uint64_t sectionTable = peHeader + 24 + Field(pe, peHeader + 20, 2);
  const struct {
    const char* Name;
    std::string File;
  } cases[] = {
      {"PE cut inside its header", pe.substr(0, peHeader + 10)},
      {"PE header past the end", WithField(pe, 0x3C, pe.size() - 4, 4)},
      {"PE section past the end", WithField(pe, sectionTable + 20, pe.size() - 16, 4)},
      {"PE with 200 sections", WithField(pe, peHeader + 6, 200, 2)},
      {"PE of another machine", WithField(pe, peHeader + 4, 0x1C0, 2)},
      {"ELF cut inside its section table", elf.substr(0, elf.size() - 10)},
      {"ELF section table past the end", WithField(elf, 0x28, elf.size(), 8)},
      {"ELF of another machine", WithField(elf, 18, 3, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(ReadExecutable(c.File));
    std::string out;
    ASSERT_EQ(ApplyPatch(c.File, MakePatch(c.File, elf), out).Error, TPatchError::None);
    EXPECT_TRUE(out == elf);
  }
}

}  // namespace
