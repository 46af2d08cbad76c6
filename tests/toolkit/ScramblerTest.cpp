#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "toolkit/uSDK.h"

namespace pellucid {
namespace {

using namespace std::string_literals;

struct TEncodeCase {
  const char* Name;
  std::string Plain;
  std::string Letters;
};

// Known answers for the shipped key constants: a change of a constant or of the key step
// breaks every server in the field, so it must show here.
const TEncodeCase kEncodeCases[] = {
    {"empty", "", ""},
    {"one zero byte", "\0"s, "HN"},
    {"one 0xFF byte", "\xFF", "CI"},
    {"list request", "GetDownFileList", "FCCMBJDIBIIHABDMDFDNAQFODRFRAR"},
};

TEST(Scrambler, EncodesKnownAnswers) {
  for (const TEncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TToolKit::EncodeStr(c.Plain), c.Letters);
    EXPECT_EQ(TToolKit::DecodeStr(c.Letters), c.Plain);
  }
}

TEST(Scrambler, LetterFormIsTwoCapitalsPerByteFirstAtoJ) {
  std::string all(256, '\0');
  std::iota(all.begin(), all.end(), '\0');
  const std::string letters = TToolKit::EncodeStr(all + all);
  ASSERT_EQ(letters.size(), 1024u);
  for (std::size_t i = 0; i < letters.size(); i += 2) {
    EXPECT_GE(letters[i], 'A');
    EXPECT_LE(letters[i], 'J');
    EXPECT_GE(letters[i + 1], 'A');
    EXPECT_LE(letters[i + 1], 'Z');
  }
}

TEST(Scrambler, RoundTripsEveryByteValueInAnyOrder) {
  std::string forward(256, '\0');
  std::iota(forward.begin(), forward.end(), '\0');
  const std::string backward(forward.rbegin(), forward.rend());
  const std::string repeats = "\0\0\xFF\xFF\x80\x80" + forward + "\0"s;
  for (const std::string& plain : {forward, backward, repeats, forward + backward}) {
    EXPECT_EQ(TToolKit::DecodeStr(TToolKit::EncodeStr(plain)), plain);
  }
}

TEST(Scrambler, IsDeterministicAcrossCalls) {
  const std::string once = TToolKit::EncodeStr("Sorvantdesk.exe.Zzip");
  EXPECT_EQ(TToolKit::EncodeStr("Sorvantdesk.exe.Zzip"), once);
  // The key restarts per call: the second of two texts encodes as if alone.
  EXPECT_EQ(TToolKit::EncodeStr("ab").substr(0, 2), TToolKit::EncodeStr("a"));
}

struct TDecodeCase {
  const char* Name;
  std::string Letters;
  std::string Same;  // decodes exactly as this
};

const TDecodeCase kDecodeCases[] = {
    {"odd length drops the last letter", "FCCMB", "FCCM"},
    {"single letter", "Q", ""},
    // (97-65)*26+(97-65) = 864 = 96 mod 256 = 3*26+18, the pair "DS".
    {"lower-case letters reduce modulo 256", "aa", "DS"},
    // ('0'-65)*26+('0'-65) = -459 = 53 mod 256 = 2*26+1, the pair "CB".
    {"digits give negative values", "00", "CB"},
    // ('Z'-65)*26+('Z'-65) = 675 = 163 mod 256 = 6*26+7, the pair "GH".
    {"pairs beyond J wrap", "ZZ", "GH"},
};

TEST(Scrambler, DecodesForeignTextByTheFormula) {
  for (const TDecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TToolKit::DecodeStr(c.Letters), TToolKit::DecodeStr(c.Same));
  }
}

}  // namespace
}  // namespace pellucid
