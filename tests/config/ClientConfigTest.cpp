// Client.ini read from text: every key the programs use, its default, and what is not a
// number.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/ClientConfig.h"
#include "toolkit/Gbk.h"

namespace pellucid {
namespace {

TEST(ClientConfig, ReadsEveryKeyOfEverySection) {
  const TClientConfig c = ReadClientConfig(Utf8ToGbk(
      "[在线升级]\r\nDownLoadType=2\r\nURL=10.0.0.1 3800\r\nProxy=none\r\nCAFile=ca.pem\r\n"
      "PublicKey=RWQ\r\nListSerial=7\r\nInstallId=abc\r\nMaxRate=64k\r\nKeepAlive=1\r\n"
      "ReportUrl=https://c.test/report\r\n"
      "Connections=4\r\n"
      "[ChmVersion]\r\nHelp=1.2\r\n[Language]\r\nLType=1033\r\niLimitShow=3\r\n"));
  EXPECT_TRUE(c.Exists);
  EXPECT_EQ(c.DownLoadType, 2);
  EXPECT_EQ(c.Url, "10.0.0.1 3800");
  EXPECT_EQ(c.Proxy, "none");
  EXPECT_EQ(c.CaFile, "ca.pem");
  EXPECT_EQ(c.PublicKey, "RWQ");
  EXPECT_EQ(c.ListSerial, "7");
  EXPECT_EQ(c.InstallId, "abc");
  EXPECT_EQ(c.MaxRate, "64k");
  EXPECT_TRUE(c.KeepAlive);
  EXPECT_EQ(c.ReportUrl, "https://c.test/report");
  EXPECT_EQ(c.Connections, 4);
  EXPECT_EQ(c.Help, "1.2");
  EXPECT_EQ(c.Language.LType, 1033);
  EXPECT_EQ(c.Language.iLimitShow, "3");
}

TEST(ClientConfig, DefaultsWhereKeysAreMissingOrNotNumbers) {
  struct TCase {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"other sections", "[Other]\r\nDownLoadType=3\r\n"},
      {"not numbers",
       "[在线升级]\r\nDownLoadType=two\r\nKeepAlive=yes\r\n[Language]\r\nLType=en\r\n"},
      {"connections out of range", "[在线升级]\r\nConnections=17\r\n"},
      {"connections zero", "[在线升级]\r\nConnections=0\r\n"},
      {"connections not a number", "[在线升级]\r\nConnections=four\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TClientConfig config = ReadClientConfig(Utf8ToGbk(c.text));
    EXPECT_EQ(config.DownLoadType, kDefaultDownLoadType);
    EXPECT_EQ(config.Url, kDefaultUrl);
    EXPECT_EQ(config.ListSerial, "0");
    EXPECT_FALSE(config.KeepAlive);
    EXPECT_FALSE(config.Connections);
    EXPECT_EQ(config.Language.LType, kBuiltinLType);
    EXPECT_FALSE(config.Language.iLimitShow);
  }
}

TEST(ClientConfig, SectionAndKeyNamesIgnoreLetterCase) {
  const TClientConfig c =
      ReadClientConfig(Utf8ToGbk("[chmversion]\nHELP=9\n[LANGUAGE]\nltype=1033\n"));
  EXPECT_EQ(c.Help, "9");
  EXPECT_EQ(c.Language.LType, 1033);
}

TEST(ClientConfig, WriterKeepsOtherLinesAndCreatesMissingSections) {
  QTemporaryDir dir;
  const std::filesystem::path ini = std::filesystem::path(dir.path().toStdString()) / "Client.ini";
  std::ofstream(ini, std::ios::binary) << Utf8ToGbk("; kept\r\n[在线升级]\r\nURL=x\r\n");
  const TClientConfigWriter writer(ini);
  writer.WriteListSerial(12);
  writer.WriteInstallId("id");
  writer.WriteReportUrl("http://c/r");
  writer.WriteHelp("2.0");
  std::ifstream in(ini, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(
      GbkToUtf8(text),
      "; "
      "kept\r\n[在线升级]\r\nURL=x\r\nListSerial=12\r\nInstallId=id\r\nReportUrl=http://c/r\r\n\r\n"
      "[ChmVersion]\r\nHelp=2.0\r\n");
  const TClientConfig read = ReadClientConfigFile(ini);
  EXPECT_EQ(read.ListSerial, "12");
  EXPECT_EQ(read.Help, "2.0");
  EXPECT_EQ(read.ReportUrl, "http://c/r");
}

TEST(ClientConfig, MissingFileReadsAsDefaults) {
  const TClientConfig c = ReadClientConfigFile("/nonexistent/Client.ini");
  EXPECT_FALSE(c.Exists);
  EXPECT_EQ(c.DownLoadType, kDefaultDownLoadType);
}

}  // namespace
}  // namespace pellucid
