/*
 * Checks how TIniFile reads and rewrites GBK ini files, down to the exact bytes on disk.
 * WriteBytes lays down the input, a TIniFile built after that reads it, and ReadBytes shows the
 * result. Changes made with SetString are looked for on disk only after Save, while the static
 * WriteString does the whole job in one call. The later tests feed it binary data, a huge line, a
 * directory and an oversized file.
 */
#include "toolkit/IniFile.h"

#include <gtest/gtest.h>

#include "TempDir.h"

namespace pellucid {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

const std::string kOnline = "\xD4\xDA\xCF\xDF\xC9\xFD\xBC\xB6";  // 在线升级

class IniFileTest : public ::testing::Test {
 protected:
  // Only names the path. The file does not exist until a test writes it, and gtest builds a new
  // fixture, so a new directory, for each test.
  std::filesystem::path File() const { return dir_.Path() / "Client.ini"; }
  TempDir dir_;
};

TEST_F(IniFileTest, ReadsGbkSectionsIgnoringAsciiCase) {
  WriteBytes(File(), "; client settings\r\n[" + kOnline +
                         "]\r\nDownLoadType=2\r\n"
                         "URL = \"http://127.0.0.1/up/\" \r\n\r\n[chmversion]\r\nhelp=5.2.1");
  const TIniFile ini(File());
  EXPECT_TRUE(ini.Exists());
  EXPECT_EQ(ini.ReadInteger(kOnline, "downloadtype", 1), 2);
  // The blanks around = and the quotes in the file are not part of the value.
  EXPECT_EQ(ini.ReadString(kOnline, "url", "x"), "http://127.0.0.1/up/");
  EXPECT_EQ(ini.ReadString("ChmVersion", "Help", ""), "5.2.1");
  EXPECT_EQ(ini.ReadString("ChmVersion", "Missing", "default"), "default");
  EXPECT_EQ(ini.ReadString("Language", "LType", "2052"), "2052");
  // DownLoadType exists, but in the other section: a lookup does not leave the section it was
  // given.
  EXPECT_EQ(ini.Value("ChmVersion", "DownLoadType"), std::nullopt);
}

TEST_F(IniFileTest, TrailByteIsNotFoldedAsALetter) {
  // 0x81 0x61 and 0x81 0x41 are two different characters, not "a" and "A".
  WriteBytes(File(), "[S]\n\x81\x61=1\n");
  const TIniFile ini(File());
  EXPECT_EQ(ini.ReadInteger("S", "\x81\x61", 0), 1);
  EXPECT_EQ(ini.ReadInteger("S", "\x81\x41", 0), 0);
  // The section name still folds, s finding [S], so only the trail byte is exempt.
  EXPECT_EQ(ini.ReadInteger("s", "\x81\x61", 0), 1);
}

TEST_F(IniFileTest, ReadIntegerTakesDecimalOnly) {
  struct Case {
    const char* text;
    int expected;
  };
  // 99 marks text that was refused. A number too large for int gives the default and is not
  // clamped. The smallest int is written as a subtraction because 2147483648 does not fit an int
  // literal.
  const Case cases[] = {
      {"12", 12},
      {" 7 ", 7},
      {"-3", -3},
      {"+4", 4},
      {"abc", 99},
      {"12abc", 99},
      {"", 99},
      {"99999999999", 99},
      {"0x10", 99},
      {"1 2", 99},
      {"--1", 99},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteBytes(File(), std::string("[S]\r\nK=") + c.text + "\r\n");
    EXPECT_EQ(TIniFile(File()).ReadInteger("S", "K", 99), c.expected);
  }
}

TEST_F(IniFileTest, WritingKeepsEveryOtherLineByteForByte) {
  const std::string before = "; head comment\r\n\r\n[" + kOnline +
                             "]\r\nDownLoadType = 2\r\n"
                             "URL=http://a/\r\n; about the help\r\n\r\n[ChmVersion]\r\n"
                             "Help=1.0\r\n\r\n[Language]\r\nLType=2052";
  WriteBytes(File(), before);
  TIniFile ini(File());
  ini.SetString("CHMVERSION", "HELP", "5.2.1");  // existing key: its spelling stays
  ini.SetString(kOnline, "NewKey", "v");         // after the section's last key
  ini.SetString("language", "iLimitShow", "1");  // section at the end, no line end
  ini.SetString("\xD0\xC2", "K", "\xD6\xD0");    // new GBK section at the end
  ini.Save();
  // NewKey lands directly below URL, ahead of the comment and blank line that close its section.
  // The last line had no line end, so it gets one before iLimitShow is added, and a blank line
  // sets off the new section.
  EXPECT_EQ(ReadBytes(File()), "; head comment\r\n\r\n[" + kOnline +
                                   "]\r\nDownLoadType = 2\r\n"
                                   "URL=http://a/\r\nNewKey=v\r\n; about the help\r\n\r\n"
                                   "[ChmVersion]\r\nHelp=5.2.1\r\n\r\n[Language]\r\nLType=2052\r\n"
                                   "iLimitShow=1\r\n\r\n[\xD0\xC2]\r\nK=\xD6\xD0\r\n");
  // Nothing beside it: the temporary file became Client.ini.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1);
}

TEST_F(IniFileTest, LineEndsStayAsTheyWere) {
  WriteBytes(File(), "[A]\nx=1\r\ny=2\n");
  TIniFile ini(File());
  ini.SetString("A", "x", "3");
  ini.SetString("B", "z", "4");
  ini.Save();
  // The changed line keeps its own CR LF, while the added lines end in LF here.
  EXPECT_EQ(ReadBytes(File()), "[A]\nx=3\r\ny=2\n\n[B]\nz=4\n");
}

TEST_F(IniFileTest, DuplicatesUseTheFirst) {
  WriteBytes(File(), "[A]\r\nk=1\r\nk=2\r\n[a]\r\nj=3\r\n");
  TIniFile ini(File());
  EXPECT_EQ(ini.ReadString("A", "k", ""), "1");
  EXPECT_EQ(ini.ReadString("A", "j", ""), "3");
  ini.SetString("A", "k", "9");
  ini.SetString("A", "n", "new");
  ini.Save();
  // Both spellings of the section are searched when reading, which is how j was found. Writing
  // changes the first k only, and the new key n joins the first [A], after its last key.
  EXPECT_EQ(ReadBytes(File()), "[A]\r\nk=9\r\nk=2\r\nn=new\r\n[a]\r\nj=3\r\n");
}

TEST_F(IniFileTest, WriteStringCreatesFileSectionAndKey) {
  TIniFile::WriteString(File(), "ChmVersion", "Help", "5.2.1");
  EXPECT_EQ(ReadBytes(File()), "[ChmVersion]\r\nHelp=5.2.1\r\n");
  TIniFile::WriteString(File(), "ChmVersion", "Help", "5.3");
  EXPECT_EQ(ReadBytes(File()), "[ChmVersion]\r\nHelp=5.3\r\n");
}

TEST_F(IniFileTest, RefusesEntriesThatWouldBreakLines) {
  TIniFile ini(File());
  EXPECT_THROW(ini.SetString("S", "K", "a\r\n[Other]"), std::invalid_argument);
  EXPECT_THROW(ini.SetString("S\n", "K", "v"), std::invalid_argument);
  // Written out, this would be K=1=v, which reads back as key K with the value 1=v.
  EXPECT_THROW(ini.SetString("S", "K=1", "v"), std::invalid_argument);
  EXPECT_THROW(ini.SetString("S", " ", "v"), std::invalid_argument);
}

// --- bad input ---

TEST_F(IniFileTest, BinaryGarbageReadsAsDefaultsAndIsKept) {
  std::string garbage;
  // 7919 is odd, so each run of 256 steps yields every byte value once, including zero, line ends
  // and brackets.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  // The length 6 is needed because the literal holds zero bytes; without it the string would end
  // at the first one and be empty.
  garbage += std::string("\0[S]\0\r", 6);
  WriteBytes(File(), garbage);
  TIniFile ini(File());
  EXPECT_EQ(ini.ReadInteger("S", "K", 5), 5);
  ini.SetString("S", "K", "1");
  ini.Save();
  const std::string after = ReadBytes(File());
  EXPECT_EQ(after.substr(0, garbage.size()), garbage);
  EXPECT_EQ(TIniFile(File()).ReadInteger("S", "K", 5), 1);
}

TEST_F(IniFileTest, TenMegabyteLine) {
  WriteBytes(File(), "[S]\r\nK=" + std::string(10 << 20, 'x') + "\r\nJ=2\r\n");
  const TIniFile ini(File());
  EXPECT_EQ(ini.ReadString("S", "K", "").size(), std::size_t{10} << 20);
  // The value is found but is no number, so the default comes back; J after it shows that the long
  // line did not upset the next one.
  EXPECT_EQ(ini.ReadInteger("S", "K", 7), 7);
  EXPECT_EQ(ini.ReadInteger("S", "J", 7), 2);
}

TEST_F(IniFileTest, DirectoryInPlaceOfTheFile) {
  std::filesystem::create_directory(File());
  TIniFile ini(File());
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadInteger("S", "K", 3), 3);
  ini.SetString("S", "K", "1");
  EXPECT_THROW(ini.Save(), std::runtime_error);
  EXPECT_THROW(TIniFile::WriteString(File(), "S", "K", "1"), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_directory(File()));
}

TEST_F(IniFileTest, OversizedFileIsNeitherReadNorReplaced) {
  WriteBytes(File(), "[S]\r\nK=1\r\n");
  std::filesystem::resize_file(File(), std::uintmax_t{65} << 20);  // sparse: cheap
  TIniFile ini(File());
  // Growing the file adds zeros at the end and leaves K=1 at the front, so getting 3 shows that
  // the file was not read at all.
  EXPECT_EQ(ini.ReadInteger("S", "K", 3), 3);
  // Save throws even though nothing was set, so an unread file is not replaced by an empty
  // document.
  EXPECT_THROW(ini.Save(), std::runtime_error);
  EXPECT_EQ(std::filesystem::file_size(File()), std::uintmax_t{65} << 20);
}

TEST_F(IniFileTest, MissingFileIsAnEmptyDocument) {
  const TIniFile ini(File());
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadString("S", "K", "d"), "d");
}

}  // namespace
}  // namespace pellucid
