/*
 * Checks how version strings, string-table entries and named resources are read out of PE, ELF and
 * .res fixtures, first intact and then damaged. The intact tests compare with literal tables; the
 * damage tests cut or overwrite a copy in memory and hold the result against the one from the good
 * file. A version takes two steps, finding the block in the image and then the string in the
 * block, so damage to the image and damage to the block are tested apart.
 */
#include "toolkit/VersionResource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "TempDir.h"
#include "toolkit/uSDK.h"

namespace pellucid {
namespace {

using test::ReadBytes;

// An empty name yields the directory path itself, which one row of EveryFixture relies on.
std::string Fixture(const std::string& name) {
  return std::string(PELLUCIDSYNC_FIXTURE_DIR) + "/" + name;
}

struct VersionCase {
  const char* file;
  const char* withDefault;     // GetFileVersion
  const char* withoutDefault;  // ReadFileVer
};

TEST(FileVersion, EveryFixture) {
  const VersionCase cases[] = {
      // --- a version block with FileVersion ---
      {"with_version.dll", "6.1.3.9", "6.1.3.9"},
      {"with_version_pe32.dll", "6.1.3.9", "6.1.3.9"},
      {"with_version.so", "6.1.3.9", "6.1.3.9"},
      {"with_version_elf32.o", "6.1.3.9", "6.1.3.9"},
      {"with_version.res", "6.1.3.9", "6.1.3.9"},
      {"comma_version.dll", "6, 1, 3, 9", "6, 1, 3, 9"},
      {"comma_version.so", "6, 1, 3, 9", "6, 1, 3, 9"},
      // --- a block, but no value: empty, not the default ---
      {"no_translation.dll", "", ""},
      {"no_translation.so", "", ""},
      {"no_fileversion.dll", "", ""},
      {"no_fileversion.so", "", ""},
      // --- no block at all ---
      {"no_version.dll", "1.0.0.0", ""},
      {"no_version.so", "1.0.0.0", ""},
      {"libpellucidsync_fixture_stub.so", "1.0.0.0", ""},
      {"with_version.rc.missing", "1.0.0.0", ""},
      {"", "1.0.0.0", ""},  // the fixture directory itself
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(TToolKit::GetFileVersion(Fixture(c.file)), c.withDefault);
    EXPECT_EQ(ReadFileVer(Fixture(c.file)), c.withoutDefault);
  }
}

TEST(FileVersion, ReadsContentsWhateverTheName) {
  test::TempDir dir;
  for (const char* name : {"Sorvantdesk.exe", "trade.dll"}) {
    std::filesystem::copy_file(Fixture("with_version.dll"), dir.Path() / name);
    EXPECT_EQ(ReadFileVer((dir.Path() / name).string()), "6.1.3.9") << name;
  }
}

// Agreement here is what lets the damage tests below work on images in memory and still speak for
// files.
TEST(FileVersion, BlockIsTheSameFromFileAndFromBytes) {
  for (const char* file : {"with_version.dll", "with_version.so"}) {
    SCOPED_TRACE(file);
    const std::optional<std::string> fromFile = ReadVersionBlock(Fixture(file));
    // Without this check two missing blocks would compare equal and the test would pass on
    // nothing.
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(VersionBlockFromImage(ReadBytes(Fixture(file))), fromFile);
  }
}

// String resources are stored in bundles of 16: an id lies in bundle id / 16 + 1, slot id % 16. So
// 17 is slot 1 of bundle 2 and 4000 is slot 0 of bundle 251, while 3 shares bundle 1 with the ids
// 1 and 2.
TEST(StringResource, Table) {
  struct Case {
    std::uint32_t id;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {1, "abc"},
      {2, "\xD6\xD0\xCE\xC4"},  // 中文 in GBK
      {17, "second bundle"},
      {4000, "far away"},
      {3, std::nullopt},  // empty slot of a present bundle
      {0, std::nullopt},
      {5000, std::nullopt},  // no such bundle
      {0xFFFFFFFFu, std::nullopt},
  };
  for (const char* file : {"with_version.dll", "with_version_pe32.dll", "with_version.so",
                           "with_version_elf32.o", "with_version.res"}) {
    const std::string image = ReadBytes(Fixture(file));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + " id " + std::to_string(c.id));
      EXPECT_EQ(ReadStringResource(image, c.id), c.expected);
    }
  }
  // The two kinds of resource are independent: this file has no version block yet holds strings,
  // and the next one has a block but no string 1.
  EXPECT_EQ(ReadStringResource(ReadBytes(Fixture("no_version.so")), 1), "abc");
  EXPECT_EQ(ReadStringResource(ReadBytes(Fixture("no_translation.so")), 1), std::nullopt);
}

// Type and name match without regard to case but only as a whole, so neither the longer "PICT" nor
// the shorter "PI" finds "PIC".
TEST(NamedResource, Table) {
  const std::string picture =
      ReadBytes(std::string(PELLUCIDSYNC_FIXTURE_SOURCE_DIR) + "/picture.bin");
  struct Case {
    const char* type;
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {"JPEG", "PIC", true},   {"jpeg", "pic", true}, {"Jpeg", "Pic", true},
      {"JPEG", "PICT", false}, {"JPEG", "PI", false}, {"PNG", "PIC", false},
      {"JPEG", "", false},     {"#16", "#1", true},  // the version resource by number
  };
  for (const char* file : {"with_version.dll", "with_version.so", "with_version.res"}) {
    const std::string image = ReadBytes(Fixture(file));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + " " + c.type + "/" + c.name);
      const std::optional<std::string> data = ReadNamedResource(image, c.type, c.name);
      EXPECT_EQ(data.has_value(), c.found);
      // The row that asks by number finds the version resource, so only the JPEG rows can be
      // compared with the picture.
      if (data && std::string_view(c.type) == "JPEG") {
        EXPECT_EQ(*data, picture);
      }
    }
  }
}

// Every prefix of a good file: each resource is either read whole or not at all.
TEST(DamagedImage, EveryCut) {
  for (const char* file : {"with_version.dll", "with_version_pe32.dll", "with_version.so",
                           "with_version_elf32.o", "with_version.res"}) {
    SCOPED_TRACE(file);
    const std::string image = ReadBytes(Fixture(file));
    const std::optional<std::string> block = VersionBlockFromImage(image);
    const std::optional<std::string> text = ReadStringResource(image, 2);
    const std::optional<std::string> picture = ReadNamedResource(image, "JPEG", "PIC");
    // All three must be present in the whole file, since the loop dereferences them as the
    // reference.
    ASSERT_TRUE(block && text && picture);
    for (std::size_t cut = 0; cut < image.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const std::string prefix = image.substr(0, cut);
      for (const auto& [read, whole] :
           {std::pair{VersionBlockFromImage(prefix), block},
            std::pair{ReadStringResource(prefix, 2), text},
            std::pair{ReadNamedResource(prefix, "JPEG", "PIC"), picture}}) {
        // A cut behind a resource may leave it readable, so a result is allowed, but it must equal
        // the one from the whole file.
        if (read) {
          ASSERT_EQ(*read, *whole);
        }
      }
    }
  }
}

// True when damaged is good with the one character at some position, or its terminator,
// replaced by up to two bytes (a changed UTF-16 unit becomes one GBK character or none), or cut
// off there.
bool OneCharacterOff(std::string_view damaged, std::string_view good) {
  for (std::size_t at = 0; at <= good.size(); ++at) {
    const std::string_view head = good.substr(0, at);
    const std::string_view tail = good.substr(std::min(at + 1, good.size()));
    // At position 0 head is empty, which is how an empty version gets accepted.
    if (damaged == head) return true;
    // The lower length bound keeps head and tail from matching overlapping bytes of damaged.
    if (damaged.size() >= head.size() + tail.size() &&
        damaged.size() <= head.size() + tail.size() + 2 && damaged.starts_with(head) &&
        damaged.ends_with(tail)) {
      return true;
    }
  }
  return false;
}

// Every byte of a good file set to each of a few values: no crash, no read outside (the
// sanitizer build checks), and a version that is the true one, nothing, or the true one with
// the damaged character changed.
TEST(DamagedImage, EveryByteOverwritten) {
  for (const char* file : {"with_version.dll", "with_version.so", "with_version.res"}) {
    SCOPED_TRACE(file);
    const std::string image = ReadBytes(Fixture(file));
    std::string damaged = image;
    for (std::size_t i = 0; i < image.size(); ++i) {
      for (const char value : {'\x00', '\x7F', '\xFF'}) {
        // Where the byte already has this value the image stays good; the unchanged version passes
        // the check as well.
        damaged[i] = value;
        const std::optional<std::string> block = VersionBlockFromImage(damaged);
        const std::string version = block ? FileVersionFromBlock(*block) : std::string();
        ASSERT_TRUE(OneCharacterOff(version, "6.1.3.9"))
            << "byte " << i << " set to " << int(value) << ": \"" << version << "\"";
        // The results are dropped on purpose: these calls only have to run without a crash or a
        // bad read.
        ReadStringResource(damaged, 17);
        ReadNamedResource(damaged, "JPEG", "PIC");
      }
      // Restoring the byte keeps each round to exactly one damaged position without copying the
      // image again.
      damaged[i] = image[i];
    }
  }
}

// Offset of the node whose UTF-16 key is key (its wLength field).
std::size_t NodeOf(const std::string& block, std::string_view key) {
  std::string utf16;
  // A zero byte after each character gives UTF-16LE, which holds for ASCII keys only.
  for (char c : key) {
    utf16 += c;
    utf16 += '\0';
  }
  // The first match counts, so key must not occur earlier in the block, for example inside a value
  // or a longer key.
  const std::size_t at = block.find(utf16);
  EXPECT_NE(at, std::string::npos) << key;
  // Three 16-bit fields, wLength, wValueLength and wType, stand before the key, hence 6 bytes
  // back. Callers add 2 to reach wValueLength.
  return at - 6;
}

// Stores the low byte first, as the block does: 0xFFF0 becomes F0 FF.
void PutU16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

// A wrong node length, or a Translation value too short for its language and code page, loses the
// version. The value length of FileVersion does not matter: with 0x7FFF, 3 or 0 the text is still
// read in full.
TEST(DamagedBlock, Table) {
  const std::string good = *ReadVersionBlock(Fixture("with_version.dll"));
  ASSERT_EQ(FileVersionFromBlock(good), "6.1.3.9");
  struct Case {
    const char* name;
    void (*damage)(std::string&);
    const char* expected;
  };
  const Case cases[] = {
      {"root longer than the block",
       [](std::string& b) { PutU16(b, 0, static_cast<std::uint16_t>(b.size() + 4)); }, ""},
      {"root shorter than its header", [](std::string& b) { PutU16(b, 0, 4); }, ""},
      {"translation of two bytes",
       [](std::string& b) { PutU16(b, NodeOf(b, "Translation") + 2, 2); }, ""},
      {"translation node of length zero",
       [](std::string& b) { PutU16(b, NodeOf(b, "VarFileInfo"), 0); }, ""},
      {"string table node past its parent",
       [](std::string& b) { PutU16(b, NodeOf(b, "080403A8"), 0xFFF0); }, ""},
      {"value length beyond its node",
       [](std::string& b) { PutU16(b, NodeOf(b, "FileVersion") + 2, 0x7FFF); }, "6.1.3.9"},
      {"value length shorter than the text",
       [](std::string& b) { PutU16(b, NodeOf(b, "FileVersion") + 2, 3); }, "6.1.3.9"},
      {"value length zero", [](std::string& b) { PutU16(b, NodeOf(b, "FileVersion") + 2, 0); },
       "6.1.3.9"},
      {"key without terminator",
       [](std::string& b) {
         const std::size_t node = NodeOf(b, "VS_VERSION_INFO");
         // Overwriting from the key's first character to the end leaves no zero unit at which a
         // search for the terminator could stop.
         for (std::size_t i = node + 6; i < b.size(); i += 2) PutU16(b, i, 'x');
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block = good;
    c.damage(block);
    EXPECT_EQ(FileVersionFromBlock(block), c.expected);
  }
  // Unlike the image cuts, no shortened block may yield a version, even one that lost just its
  // last byte.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    ASSERT_EQ(FileVersionFromBlock(good.substr(0, cut)), "") << "cut at " << cut;
  }
}

}  // namespace
}  // namespace pellucid
