// The publisher refuses releases that cannot work and leaves the published folder as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/toolkit/TempDir.h"
#include "toolkit/ListReply.h"
#include "toolkit/ListRollout.h"
#include "toolkit/UpdateListFormat.h"
#include "tools/publish/Publisher.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

class PublisherTest : public ::testing::Test {
 protected:
  fs::path Release() const { return dir_.Path() / "release"; }
  fs::path Out() const { return dir_.Path() / "out"; }
  fs::path List() const { return Out() / "Download" / "update.txt"; }

  void AddFile(const std::string& relative, std::string_view bytes = "payload") const {
    const fs::path path = Release() / relative;
    fs::create_directories(path.parent_path());
    WriteBytes(path, bytes);
  }

  TempDir dir_;
};

struct RefusalCase {
  const char* title;
  std::vector<std::string> files;  // release contents; a name ending in "/" is an empty folder
  const char* baseUrl;
  const char* named;  // what the message must name
};

TEST_F(PublisherTest, RefusesWhatCannotWorkNamingItAndKeepsThePublishedList) {
  const RefusalCase cases[] = {
      // --- names the TCP list cannot carry
      {"ampersand", {"ok.dll", "a&b.dll"}, "http://srv/", "a&b.dll"},
      {"hash in a folder", {"ok.dll", "sub#1/a.dll"}, "http://srv/", "sub#1/a.dll"},
      // --- names GBK cannot hold
      {"emoji",
       {"ok.dll", "quote\xF0\x9F\x98\x80.dat"},
       "http://srv/",
       "quote\xF0\x9F\x98\x80.dat"},
      {"not UTF-8", {"raw\xFF.dll"}, "http://srv/", "raw\xFF.dll"},
      // --- nothing to publish
      {"empty folder", {}, "http://srv/", "release"},
      {"only folders", {"sub/"}, "http://srv/", "release"},
      // --- URLs the client cannot request
      {"relative path", {"ok.dll"}, "Download/", "Download/"},
      {"rooted path", {"ok.dll"}, "/pub/", "/pub/"},
      {"no scheme", {"ok.dll"}, "srv/pub/", "srv/pub/"},
      {"no host", {"ok.dll"}, "http:///pub/", "http:///pub/"},
      {"scheme only", {"ok.dll"}, "http://", "http://"},
  };
  for (const RefusalCase& row : cases) {
    SCOPED_TRACE(row.title);
    // Both folders are emptied so that no row sees the files of the row before. A good release is
    // then published, which gives the refusal a list that it could damage.
    fs::remove_all(Release());
    fs::remove_all(Out());
    AddFile("before.dll");
    PublishRelease(Release(), Out(), "http://srv/");
    const std::string before = ReadBytes(List());
    fs::remove_all(Release());
    // The folder is made again even for the row without files: that row is about a release folder
    // that exists and is empty, not about a missing one.
    fs::create_directories(Release());
    for (const std::string& name : row.files) {
      if (name.ends_with('/')) {
        fs::create_directories(Release() / name);
      } else {
        AddFile(name);
      }
    }
    // A try block instead of EXPECT_THROW, because the message is checked as well. Only
    // TPublishError counts as a refusal; another exception type leaves the loop and fails the
    // test.
    try {
      PublishRelease(Release(), Out(), row.baseUrl);
      ADD_FAILURE() << "published";
    } catch (const TPublishError& e) {
      EXPECT_NE(std::string(e.what()).find(row.named), std::string::npos) << e.what();
    }
    // The bytes are compared, so even a list rewritten with other contents for the refused release
    // would show.
    EXPECT_EQ(ReadBytes(List()), before);
    // Where a row puts ok.dll beside the bad name, this shows that one bad file stops the whole
    // release: no package of the good file is left behind either.
    EXPECT_FALSE(fs::exists(Out() / "Download" / "ok.dll.Zzip"));
  }
}

TEST_F(PublisherTest, AcceptsNamesTheListsCarryAndSumsUp) {
  AddFile("行情/深圳 A+B.dat", "0123456789");
  AddFile("bin/trade.dll", "abc");
  // This base URL has a port and no slash at its end. The listed URL below shows the slash put in
  // before "Download".
  const TPublishResult summary = PublishRelease(Release(), Out(), "https://srv:8443/pub");
  EXPECT_EQ(summary.Files, 2);
  // The total counts the packed files as they lie on disk, not the 10 and 3 bytes of the sources.
  EXPECT_EQ(summary.PackageBytes,
            fs::file_size(Out() / "Download" / "bin" / "trade.dll.Zzip") +
                fs::file_size(Out() / "Download" / "行情" / "深圳 A+B.dat.Zzip"));
  EXPECT_EQ(summary.ListBytes, fs::file_size(List()));
  EXPECT_GT(summary.TcpListBytes, 0u);
  EXPECT_EQ(summary.TcpFormSkipped, "");
  EXPECT_EQ(summary.HttpOnly, "");
  EXPECT_NE(ReadBytes(List()).find("<Url1>https://srv:8443/pub/Download/bin/trade.dll.Zzip</Url1>"),
            std::string::npos);
}

TEST_F(PublisherTest, WarnsWhenTheTcpListWouldNotFitItsReply) {
  // Each record is the name (with ".Zzip"), "&", the empty version, "&", the size and "#".
  for (int i = 0; i < 50; ++i) AddFile("f" + std::string(90, 'x') + std::to_string(i));
  const TPublishResult summary = PublishRelease(Release(), Out(), "http://srv/");
  EXPECT_GT(summary.TcpListBytes, kMaxListText);
  EXPECT_NE(summary.HttpOnly.find("HTTP only"), std::string::npos) << summary.HttpOnly;
  EXPECT_TRUE(fs::exists(List()));
}

TEST_F(PublisherTest, CarriesTheRolloutInBothListsAndKeepsTheEntries) {
  AddFile("bin/trade.dll", "abc");
  AddFile("readme.txt", "notes");
  const fs::path tcpForm = Out() / "Download" / "update.tcp";
  PublishRelease(Release(), Out(), "http://srv/");
  const std::string full = ReadBytes(List());
  EXPECT_EQ(HttpListRollout(full).State, TRollout::TState::Absent);
  EXPECT_EQ(TcpListRollout(ReadBytes(tcpForm)).State, TRollout::TState::Absent);
  // The entries of the release published without a percentage are the yardstick for each later
  // publish.
  const auto entries = ReadUpdateList(full);
  ASSERT_TRUE(entries);

  // 100 comes last, after publishes that did write a percentage, so it also shows that the rollout
  // goes away again. Zero is a given rollout and must not be mistaken for an absent one.
  for (const int percent : {30, 60, 0, 100}) {
    SCOPED_TRACE(percent);
    PublishRelease(Release(), Out(), "http://srv/", std::nullopt, percent);
    const std::string list = ReadBytes(List());
    const TRollout http = HttpListRollout(list);
    const TRollout tcp = TcpListRollout(ReadBytes(tcpForm));
    EXPECT_EQ(http.State, percent == 100 ? TRollout::TState::Absent : TRollout::TState::Given);
    // At 100 the state is Absent and yet Percent reads 100: a list that says nothing about a
    // rollout means everyone.
    EXPECT_EQ(http.Percent, percent);
    EXPECT_EQ(tcp.State, http.State);
    EXPECT_EQ(tcp.Percent, percent);
    // Re-published at another percent, the release names the same files: each installation
    // keeps its bucket.
    const auto again = ReadUpdateList(list);
    ASSERT_TRUE(again);
    // Must hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ(again->size(), entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      EXPECT_EQ((*again)[i].FileName, (*entries)[i].FileName);
      EXPECT_EQ((*again)[i].Ver, (*entries)[i].Ver);
      EXPECT_EQ((*again)[i].Size, (*entries)[i].Size);
    }
  }

  // The nearest values outside the accepted range of 0 to 100.
  for (const int bad : {-1, 101}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(PublishRelease(Release(), Out(), "http://srv/", std::nullopt, bad), TPublishError);
  }
}

}  // namespace
}  // namespace pellucid::test
