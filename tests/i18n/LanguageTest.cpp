// Choosing the language from Client.ini and binding the language library.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "LangFixture.h"
#include "engine/BoxButtons.h"
#include "i18n/uTranslation.h"

namespace pellucid::test {
namespace {

// Both settings are present, so a start has nothing to add and the file should stay as it is,
// unless the trading client's rule changes LType.
constexpr const char* kEnglish = "[Language]\r\nLType=1033\r\niLimitShow=0\r\n";
constexpr const char* kCaptionKey = "Pellucidsync.frmMain.Caption";

struct TLanguageCase {
  const char* name;
  std::optional<std::string> ini;  // none: no Client.ini
  const char* library;             // test library variant; "" none
  // Null means that no such file is written, while "" writes an empty file. The EmptyFile case
  // depends on that difference.
  const char* rawLibrary;          // bytes to put there instead of a built library
  // The file name the program is started under. Its case matters: "sorvantdesk.exe" is not treated
  // as the trading client.
  const char* program;
  // Expected afterwards.
  bool loaded;
  // A library can be loaded and still not used: in Build13TradingClient loaded is true and active
  // is false.
  bool active;
  // Filled in as soon as a library file is found, even if it is then rejected, as in
  // ThreePartVersion. It is empty if no file was found or none was looked for.
  const char* dllName;
  // 2052 stands for the built-in language and is the result when LType is absent or not a number.
  // A valid code without a library, such as 1040, is kept.
  int lType;
  int iLimitShow;
  std::optional<std::string> iniAfter;  // none: unchanged
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const TLanguageCase& c, std::ostream* os) { *os << c.name; }

// The rows show when Client.ini is rewritten. A missing or empty iLimitShow is stored as 0, but
// "x7" only reads as 0 and stays in the file. LType is rewritten in one case alone, when the
// trading client turns down a library and goes back to 2052. A missing LType is not added.
const TLanguageCase kLanguageCases[] = {
    // --- settings ---
    {"NoClientIni", std::nullopt, "Good", nullptr, "pellucidsync", false, false, "", 2052, 0,
     "[Language]\r\niLimitShow=0\r\n"},
    {"LTypeMissing", "[Other]\r\nA=1\r\n", "Good", nullptr, "pellucidsync", false, false, "", 2052,
     0, "[Other]\r\nA=1\r\n\r\n[Language]\r\niLimitShow=0\r\n"},
    {"LTypeBuiltin", "[Language]\r\nLType=2052\r\niLimitShow=3\r\n", "Good", nullptr,
     "pellucidsync", false, false, "", 2052, 3, std::nullopt},
    {"LTypeNotANumber", "[Language]\r\nLType=en\r\niLimitShow=0\r\n", "Good", nullptr,
     "pellucidsync", false, false, "", 2052, 0, std::nullopt},
    {"LTypeWithoutLibrary", "[Language]\r\nLType=1040\r\niLimitShow=0\r\n", "Good", nullptr,
     "pellucidsync", false, false, "", 1040, 0, std::nullopt},
    {"English", "[Language]\r\nLType=1033\r\niLimitShow=7\r\n", "Good", nullptr, "pellucidsync",
     true, true, "VQZRes1033.dll", 1033, 7, std::nullopt},
    {"iLimitShowNotANumber", "[Language]\r\nLType=1033\r\niLimitShow=x7\r\n", "Good", nullptr,
     "pellucidsync", true, true, "VQZRes1033.dll", 1033, 0, std::nullopt},
    {"iLimitShowEmpty", "[Language]\r\nLType=1033\r\niLimitShow=\r\n", "Good", nullptr,
     "pellucidsync", true, true, "VQZRes1033.dll", 1033, 0,
     "[Language]\r\nLType=1033\r\niLimitShow=0\r\n"},
    // --- the trading client's rule ---
    {"Build13TradingClient", kEnglish, "Build13", nullptr, "Sorvantdesk.exe", true, false,
     "VQZRes1033.dll", 2052, 0, "[Language]\r\nLType=2052\r\niLimitShow=0\r\n"},
    {"Build13Updater", kEnglish, "Build13", nullptr, "pellucidsync", true, true, "VQZRes1033.dll",
     1033, 0, std::nullopt},
    {"Build13OtherCaseName", kEnglish, "Build13", nullptr, "sorvantdesk.exe", true, true,
     "VQZRes1033.dll", 1033, 0, std::nullopt},
    {"Build12TradingClient", kEnglish, "Build12", nullptr, "Sorvantdesk.exe", true, true,
     "VQZRes1033.dll", 1033, 0, std::nullopt},
    // --- library version ---
    {"NoVersionResource", kEnglish, "NoVersion", nullptr, "pellucidsync", true, true,
     "VQZRes1033.dll", 1033, 0, std::nullopt},
    {"ThreePartVersion", kEnglish, "ThreePart", nullptr, "pellucidsync", false, false,
     "VQZRes1033.dll", 1033, 0, std::nullopt},
    {"CommaVersion", kEnglish, "Commas", nullptr, "pellucidsync", false, false, "VQZRes1033.dll",
     1033, 0, std::nullopt},
    // --- bad libraries ---
    {"NotASharedObject", kEnglish, "", "MZ this is no library\r\n", "pellucidsync", false, false,
     "VQZRes1033.dll", 1033, 0, std::nullopt},
    {"EmptyFile", kEnglish, "", "", "pellucidsync", false, false, "VQZRes1033.dll", 1033, 0,
     std::nullopt},
    {"WithoutNoToMsgExport", kEnglish, "NoNoToMsg", nullptr, "pellucidsync", false, false,
     "VQZRes1033.dll", 1033, 0, std::nullopt},
    {"OnlyNoToMsgExport", kEnglish, "OnlyNoToMsg", nullptr, "pellucidsync", true, true,
     "VQZRes1033.dll", 1033, 0, std::nullopt},
    {"TruncatedResources", kEnglish, "Truncated", nullptr, "pellucidsync", true, true,
     "VQZRes1033.dll", 1033, 0, std::nullopt},
    {"ResourcesLieAboutSizes", kEnglish, "Liar", nullptr, "pellucidsync", true, true,
     "VQZRes1033.dll", 1033, 0, std::nullopt},
};

class LanguageSelection : public ::testing::TestWithParam<TLanguageCase> {};

// Everything has to be in place before Start, which reads the settings and binds the library in
// one go. The checks then read the process-wide LangInfo, which the directory's destructor resets
// for the next case.
TEST_P(LanguageSelection, BindsOrFallsBackToBuiltin) {
  const TLanguageCase& c = GetParam();
  TProgramDir program;
  if (c.ini) program.WriteIni(*c.ini);
  // The variant is always installed as VQZRes1033.dll. LTypeWithoutLibrary therefore has a library
  // on disk, only not one for language 1040.
  if (*c.library != '\0') program.Install(TestLibrary(c.library));
  if (c.rawLibrary != nullptr) {
    std::filesystem::create_directories(program.Dir() / "locales");
    WriteFileBytes(program.Dir() / "locales" / "VQZRes1033.dll", c.rawLibrary);
  }

  program.Start(c.program);

  EXPECT_EQ(LangInfo.Loaded, c.loaded);
  EXPECT_EQ(TranslationActive(), c.active);
  EXPECT_EQ(LangInfo.DllName, c.dllName);
  EXPECT_EQ(LangInfo.LType, c.lType);
  EXPECT_EQ(LangInfo.iLimitShow, c.iLimitShow);
  // A file that does not exist reads as empty, so a row without Client.ini can be compared in the
  // same way.
  EXPECT_EQ(program.ReadIni(), c.iniAfter ? *c.iniAfter : c.ini.value_or(""));
  // This covers a library that was loaded but turned down as well: it must not answer, and both
  // lookups return what they were given.
  if (!c.active) {
    EXPECT_EQ(TranslateText("hello", '0'), "hello");
    EXPECT_EQ(LookupTransConst(kCaptionKey, "builtin"), "builtin");
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Cases, LanguageSelection, ::testing::ValuesIn(kLanguageCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The settings file, the folder and the library each differ in case from the usual spelling, so
// all three lookups have to ignore it on a file system that does not.
TEST(LanguageLibrary, NamesAreMatchedIgnoringCase) {
  TProgramDir program;
  WriteFileBytes(program.Dir() / "client.INI", kEnglish);
  program.Install(TestLibrary("Good"), "vqzres1033.DLL", "Locales");
  program.Start();
  EXPECT_TRUE(TranslationActive());
  EXPECT_EQ(TranslateText("hello"), "Hello!");
}

TEST(LanguageLibrary, DirectoryInPlaceOfLibraryIsNoLibrary) {
  TProgramDir program;
  program.WriteIni(kEnglish);
  std::filesystem::create_directories(program.Dir() / "locales" / "VQZRes1033.dll");
  program.Start();
  EXPECT_FALSE(LangInfo.Loaded);
  // The name stays empty because a directory does not count as a library found. An empty regular
  // file does, and the EmptyFile case keeps its name.
  EXPECT_EQ(LangInfo.DllName, "");
}

// Messages come from the library's functions and still work, whereas window texts and pictures
// come from its resources. Damage to the resources must cost only the latter.
TEST(LanguageLibrary, DamagedResourcesLeaveWindowTextsBuiltin) {
  for (const char* variant : {"Truncated", "Liar"}) {
    SCOPED_TRACE(variant);
    TProgramDir program;
    program.WriteIni(kEnglish);
    program.Install(TestLibrary(variant));
    program.Start();
    EXPECT_EQ(TranslateText("hello"), "Hello!");
    EXPECT_EQ(LookupTransConst(kCaptionKey, "builtin"), "builtin");
    EXPECT_FALSE(LibraryResource("PELLUCIDSYNC_FRMMAIN_IMAGE1", "JPEG").has_value());
  }
}

// The number export alone is enough to bind the library, so translation counts as active although
// the exports behind these calls are absent.
TEST(LanguageLibrary, MissingCallExportsLeaveEveryKindBuiltin) {
  TProgramDir program;
  program.WriteIni(kEnglish);
  program.Install(TestLibrary("OnlyNoToMsg"));
  program.Start();
  ASSERT_TRUE(TranslationActive());
  for (const char kind : {'0', '2', '3'}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(TranslateText("hello", kind), "hello");
    // When a third argument is given, it is returned in place of the source text.
    EXPECT_EQ(TranslateText("hello", kind, "shown instead"), "shown instead");
  }
  // The report stops where the error export was needed: brackets already normalised.
  EXPECT_EQ(TranslateText("", '1', "[12][t][d]"), "]12]]t]]d]");
}

// Asking for a translation before and after the stop shows that no pointer into the released
// library is still used. The destructor of the directory stops localization a second time, so
// stopping twice has to work.
TEST(LanguageLibrary, StopReleasesAndReturnsToBuiltin) {
  TProgramDir program;
  program.WriteIni(kEnglish);
  program.Install(TestLibrary("Good"));
  program.Start();
  ASSERT_TRUE(TranslationActive());
  StopLocalization();
  EXPECT_FALSE(TranslationActive());
  EXPECT_EQ(LangInfo.DllName, "");
  EXPECT_EQ(TranslateText("hello"), "hello");
  // Freeing with nothing loaded counts as success.
  EXPECT_TRUE(FreeLanguageLibrary());
}

// Box buttons the library does not name take the toolkit's translations of the language.
TEST(ToolkitLocale, FollowsLanguageAndRegionOfTheCode) {
  // The low ten bits of a Windows language code are the language and the bits above them the
  // region. 1033 is 0x409 and 2057 is 0x809: both have language 0x09 and give "en". 2052 is 0x804
  // and 1028 is 0x404: both are language 0x04, and only the region separates "zh_CN" from "zh_TW".
  const struct {
    std::int32_t code;
    std::optional<std::string> locale;
  } cases[] = {
      // --- Chinese: the region picks the script
      {2052, "zh_CN"},
      {4100, "zh_CN"},
      {1028, "zh_TW"},
      {3076, "zh_TW"},
      // --- the region does not matter elsewhere
      {1033, "en"},
      {2057, "en"},
      {1031, "de"},
      {3079, "de"},
      {1041, "ja"},
      {1046, "pt_BR"},
      // --- no translations
      {1066, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Comparing the optionals directly also tells no locale from an empty name.
    EXPECT_EQ(ToolkitLocaleOf(c.code), c.locale);
  }
}

}  // namespace
}  // namespace pellucid::test
