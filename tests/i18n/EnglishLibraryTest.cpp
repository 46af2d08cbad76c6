// The English library built with the programs answers every built-in text in English.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "LangFixture.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTransConst.h"
#include "i18n/uTranslation.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {
namespace {

bool IsAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Starts localization in a temporary program directory with a copy of the sample library and
// language 1033. Without the check that translation is active, a library that failed to bind would
// show up as many separate text failures.
class EnglishLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.WriteIni("[Language]\r\nLType=1033\r\niLimitShow=0\r\n");
    program_.Install(PELLUCID_SAMPLE_LANGLIB);
    program_.Start();
    ASSERT_TRUE(TranslationActive());
  }

 private:
  TProgramDir program_;
};

TEST_F(EnglishLibrary, TranslatesEveryBuiltinText) {
  // The included list expands to one enumerator for each built-in text, so a text added there is
  // tested here without further work.
  const Txt texts[] = {
#define BUILTIN_TEXT(id, text) Txt::id,
#include "i18n/BuiltinTexts.inc"
#undef BUILTIN_TEXT
  };
  for (const Txt id : texts) {
    SCOPED_TRACE(BuiltinUtf8(id));
    for (const char kind : {'0', '2'}) {
      const std::string english = TranslateText(Builtin(id), kind);
      // An untranslated text comes back as it went in, so a result equal to the built-in one means
      // that the library has no entry for it.
      EXPECT_NE(english, Builtin(id));
      EXPECT_TRUE(IsAscii(english)) << english;
    }
  }
  // The %s has to survive translation, since a file name is put in its place later.
  EXPECT_EQ(TranslateText(Builtin(Txt::DownloadFailedFmt)), "Downloading the file %s failed!");
}

TEST_F(EnglishLibrary, ReadsAsEnglish) {
  const Txt texts[] = {
#define BUILTIN_TEXT(id, text) Txt::id,
#include "i18n/BuiltinTexts.inc"
#undef BUILTIN_TEXT
  };
  for (const Txt id : texts) {
    SCOPED_TRACE(BuiltinUtf8(id));
    EXPECT_EQ(TranslateText(Builtin(id)).find("...."), std::string::npos);
  }
  // Whole sentences shown on their own end as sentences do.
  for (const Txt id :
       {Txt::MustStartFromClient, Txt::ConfigMissing, Txt::ConfirmQuit, Txt::NothingToUpgrade,
        Txt::WillExit, Txt::NetworkPoorExit, Txt::ConnectErrorFailed, Txt::NoFilesToUpgrade,
        Txt::HandOverLine1, Txt::HandOverLine3, Txt::ForceUpgradeQuestion, Txt::UnpackDone,
        Txt::AnotherRunActive}) {
    SCOPED_TRACE(BuiltinUtf8(id));
    const std::string english = TranslateText(Builtin(id));
    // Calling back() on an empty string is undefined, so this check must stop the test first.
    ASSERT_FALSE(english.empty());
    EXPECT_NE(std::string(".!?").find(english.back()), std::string::npos) << english;
  }
  // The run joins these with its own punctuation and a file name.
  EXPECT_EQ(TranslateText(Builtin(Txt::Error)) + ":reason." + TranslateText(Builtin(Txt::WillExit)),
            "Error:reason. The online upgrade will now quit.");
  // The blank before the file name has to come from the translation itself, because the name is
  // appended directly.
  EXPECT_EQ(TranslateText(Builtin(Txt::Downloading)) + "a.dll", "Downloading: a.dll");
  // The expected text is 47 characters long, so the comparison ends at "failed!" and leaves out
  // whatever the last message says after it.
  EXPECT_EQ((TranslateText(Builtin(Txt::ConnectErrorDownload)) + " < a.dll > " +
             TranslateText(Builtin(Txt::ConnectErrorFailed)))
                .substr(0, 47),
            "Connection error! Downloading < a.dll > failed!");
  EXPECT_EQ(TranslateText(Builtin(Txt::FetchingList)), "Fetching the list of upgrade files...");
}

TEST_F(EnglishLibrary, TranslatesTheWindowKeysAndBanner) {
  // Both ends are included, which makes six rows. The fallback "builtin" is returned for a key
  // that the library lacks, so any other answer came from the library.
  for (std::size_t row = 975; row <= 980; ++row) {
    SCOPED_TRACE(row);
    const std::string english = LookupTransConst(TransConstTable[row].Key, "builtin");
    EXPECT_NE(english, "builtin");
    EXPECT_TRUE(IsAscii(english));
  }
  EXPECT_EQ(LookupTransConst("Pellucidsync.frmMain.btn2.Caption", ""), "Cancel");
  const auto banner = LibraryResource("PELLUCIDSYNC_FRMMAIN_IMAGE1", "JPEG");
  ASSERT_TRUE(banner.has_value());
  // FF D8 is the marker that opens every JPEG stream.
  EXPECT_EQ(banner->substr(0, 2), "\xFF\xD8");
}

// The numbered exports answer by the place in the built-in table, anything else with nothing.
TEST_F(EnglishLibrary, AnswersNumbersByTheirPlaceInTheTable) {
  const Txt texts[] = {
#define BUILTIN_TEXT(id, text) Txt::id,
#include "i18n/BuiltinTexts.inc"
#undef BUILTIN_TEXT
  };
  // The numbered export is called directly, through a handle of the test's own. This handle is for
  // the library at its build path, not for the copy that the fixture installed.
  void* library = dlopen(PELLUCID_SAMPLE_LANGLIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using TransFunc = void (*)(const char* src, const char** out);
  const auto byNumber = reinterpret_cast<TransFunc>(dlsym(library, "GetTransNoToMsgInfo"));
  ASSERT_NE(byNumber, nullptr);
  const auto english = [](Txt id) { return TranslateText(Builtin(id)); };
  const std::size_t count = std::size(texts);
  // The accepted forms are an optional sign, leading zeros and surrounding blanks, so " 01\t" and
  // "+1" both mean entry 1. 4294967296 is 2 to the power of 32: cut to 32 bits it would become 0
  // and wrongly answer with the first text.
  const struct {
    const char* name;
    std::string number;
    std::string expected;
  } cases[] = {
      {"first", "0", "Upgrade notice"},
      {"last", std::to_string(count - 1), english(texts[count - 1])},
      {"leading zero, blanks around", " 01\t", english(Txt::MustStartFromClient)},
      {"plus", "+1", english(Txt::MustStartFromClient)},
      {"beyond the table", std::to_string(count), ""},
      {"negative", "-1", ""},
      {"letters after the digits", "1x", ""},
      {"empty", "", ""},
      {"beyond int32", "4294967296", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from null shows that the export sets the pointer even for a number it does not
    // know: the answer is then an empty string, not null.
    const char* answer = nullptr;
    byNumber(c.number.c_str(), &answer);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer), c.expected);
  }
  dlclose(library);
}

// A library version that is too high makes a program named Sorvantdesk.exe go back to the built-in
// texts, as the Build13 case in LanguageTest shows. The sample library must therefore keep a lower
// one.
TEST(EnglishLibraryVersion, IsBelowTheTradingClientsCut) {
  const std::string version = TToolKit::GetFileVersion(PELLUCID_SAMPLE_LANGLIB);
  EXPECT_EQ(version, "1.0.0.7");
}

}  // namespace
}  // namespace pellucid::test
