// The publisher refuses releases that cannot work and leaves the published folder as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patch/Patch.h"
#include "protocol/ListConnections.h"
#include "protocol/ListReply.h"
#include "protocol/ListReport.h"
#include "protocol/ListRollout.h"
#include "protocol/ReportCommand.h"
#include "protocol/UpdateListFormat.h"
#include "publish/Publisher.h"
#include "server/Catalog.h"
#include "sign/Sha256.h"
#include "tests/toolkit/TempDir.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

class PublisherTest : public ::testing::Test {
 protected:
  fs::path Release() const { return dir_.Path() / "release"; }
  fs::path Out() const { return dir_.Path() / "out"; }
  fs::path List() const { return Out() / "Download" / "update.txt"; }

  void AddFile(const std::string& relative, std::string_view bytes = "payload") const {
    AddFileTo(Release(), relative, bytes);
  }
  static void AddFileTo(const fs::path& dir, const std::string& relative, std::string_view bytes) {
    const fs::path path = dir / relative;
    fs::create_directories(path.parent_path());
    WriteBytes(path, bytes);
  }

  // The program with these arguments, its stdout dropped and its stderr written to err; its
  // exit status.
  static int RunPublisher(const std::vector<std::string>& arguments, const fs::path& err) {
    std::vector<char*> argv;
    std::string program = PELLUCIDSYNC_PUBLISH;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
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
      // --- names Windows forbids; "<" and ">" would also make list tags
      {"a rollout tag", {"ok.dll", "a<Rollout>.txt"}, "http://srv/", "a<Rollout>.txt"},
      {"another entry's tag", {"ok.dll", "a<FileName2>.txt"}, "http://srv/", "a<FileName2>.txt"},
      {"greater-than in a folder", {"ok.dll", "x>y/a.dll"}, "http://srv/", "x>y/a.dll"},
      {"colon", {"ok.dll", "c:d.dll"}, "http://srv/", "c:d.dll"},
      {"double quote", {"ok.dll", "say\"hi\".txt"}, "http://srv/", "say\"hi\".txt"},
      {"backslash", {"ok.dll", "back\\slash.dll"}, "http://srv/", "back\\slash.dll"},
      {"bar", {"ok.dll", "a|b.dll"}, "http://srv/", "a|b.dll"},
      {"question mark", {"ok.dll", "what?.dll"}, "http://srv/", "what?.dll"},
      {"star", {"ok.dll", "all*.dll"}, "http://srv/", "all*.dll"},
      {"tab", {"ok.dll", "tab\there.dll"}, "http://srv/", "tab\there.dll"},
      {"line feed", {"ok.dll", "line\nfeed.dll"}, "http://srv/", "line\nfeed.dll"},
      // --- nothing to publish
      {"empty folder", {}, "http://srv/", "release"},
      {"only folders", {"sub/"}, "http://srv/", "release"},
      // --- URLs the client cannot request
      {"relative path", {"ok.dll"}, "Download/", "Download/"},
      {"rooted path", {"ok.dll"}, "/pub/", "/pub/"},
      {"no scheme", {"ok.dll"}, "srv/pub/", "srv/pub/"},
      {"no host", {"ok.dll"}, "http:///pub/", "http:///pub/"},
      {"scheme only", {"ok.dll"}, "http://", "http://"},
      // --- URLs that would put other bytes onto the wire
      {"CR LF", {"ok.dll"}, "http://srv/\r\nX-Injected: yes/", "http://srv/\\r\\nX-Injected: yes/"},
      {"blank", {"ok.dll"}, "http://srv/a b/", "\"http://srv/a b/\""},
      {"tab", {"ok.dll"}, "http://srv/\t/", "http://srv/\\t/"},
      {"delete", {"ok.dll"}, "http://srv/\x7F/", "http://srv/\\x7F/"},
  };
  for (const RefusalCase& row : cases) {
    SCOPED_TRACE(row.title);
    fs::remove_all(Release());
    fs::remove_all(Out());
    AddFile("before.dll");
    PublishRelease(Release(), Out(), "http://srv/");
    const std::string before = ReadBytes(List());
    fs::remove_all(Release());
    fs::create_directories(Release());
    for (const std::string& name : row.files) {
      if (name.ends_with('/')) {
        fs::create_directories(Release() / name);
      } else {
        AddFile(name);
      }
    }
    try {
      PublishRelease(Release(), Out(), row.baseUrl);
      ADD_FAILURE() << "published";
    } catch (const TPublishError& e) {
      EXPECT_NE(std::string(e.what()).find(row.named), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadBytes(List()), before);
    EXPECT_FALSE(fs::exists(Out() / "Download" / "ok.dll.Zzip"));
  }
}

// A version resource is the release's too: one that would end the block or make a tag for
// readers of earlier lists is refused like a name.
TEST_F(PublisherTest, RefusesAVersionTheListsCannotCarry) {
  AddFile("before.dll");
  PublishRelease(Release(), Out(), "http://srv/");
  const std::string before = ReadBytes(List());
  AddFile("ok.dll");
  fs::copy_file(fs::path(PELLUCIDSYNC_FIXTURE_DIR) / "tag_version.dll", Release() / "odd.dll");
  try {
    PublishRelease(Release(), Out(), "http://srv/");
    ADD_FAILURE() << "published";
  } catch (const TPublishError& e) {
    EXPECT_NE(std::string(e.what()).find("odd.dll"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("6.1<Rollout>0</Rollout>[/update]"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(ReadBytes(List()), before);
  EXPECT_FALSE(fs::exists(Out() / "Download" / "ok.dll.Zzip"));
}

TEST_F(PublisherTest, AcceptsNamesTheListsCarryAndSumsUp) {
  AddFile("行情/深圳 A+B.dat", "0123456789");
  AddFile("bin/trade.dll", "abc");
  const TPublishResult summary = PublishRelease(Release(), Out(), "https://srv:8443/pub");
  EXPECT_EQ(summary.Files, 2);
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

// Bytes that mean nothing to the request but may not stand in a URL as they are.
TEST_F(PublisherTest, PercentEncodesWhatTheBaseUrlMayNotHoldAsItStands) {
  AddFile("a.dll", "abc");
  const struct {
    const char* title;
    const char* baseUrl;
    const char* url;
  } cases[] = {
      {"plain", "http://srv/pub/", "http://srv/pub/Download/a.dll.Zzip"},
      {"tag characters", "http://srv/</Url1><Rollout>0</Rollout>/",
       "http://srv/%3C/Url1%3E%3CRollout%3E0%3C/Rollout%3E/Download/a.dll.Zzip"},
      {"not ASCII", "http://srv/\xE5\x8D\x87/", "http://srv/%E5%8D%87/Download/a.dll.Zzip"},
      {"already encoded", "http://srv/a%20b/", "http://srv/a%20b/Download/a.dll.Zzip"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.title);
    PublishRelease(Release(), Out(), row.baseUrl);
    const std::string list = ReadBytes(List());
    EXPECT_EQ(HttpListRollout(list).State, TRollout::TState::Absent);
    const auto entries = ReadUpdateList(list);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].Url, row.url);
  }
}

// The command line refuses a base URL whose bytes would go onto the wire as more header lines
// or split a patch's fields, before anything is published.
TEST_F(PublisherTest, ABaseUrlWithABlankOrAControlCharacterIsAUsageError) {
  AddFile("a.dll", "abc");
  const struct {
    const char* title;
    const char* baseUrl;
    const char* says;
  } cases[] = {
      {"CR LF", "http://srv/\r\nX-Injected: yes", "http://srv/\\r\\nX-Injected: yes"},
      {"LF alone", "http://srv/\nHost: evil", "http://srv/\\nHost: evil"},
      {"blank", "http://srv/a b/", "http://srv/a b/"},
      {"leading blank", " http://srv/", "\" http://srv/\""},
      {"escape", "http://srv/\x1B[2J", "http://srv/\\x1B[2J"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.title);
    const fs::path err = dir_.Path() / "stderr";
    const int status =
        RunPublisher({Release().string(), Out().string(), "--base-url", row.baseUrl}, err);
    EXPECT_EQ(status, 2);
    const std::string said = ReadBytes(err);
    EXPECT_NE(said.find("base URL holds a blank or a control character"), std::string::npos)
        << said;
    EXPECT_NE(said.find(row.says), std::string::npos) << said;
    EXPECT_NE(said.find("Usage: pellucidsync-publish"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(Out()));
  }
  EXPECT_EQ(RunPublisher({Release().string(), Out().string(), "--base-url", "http://srv/"},
                         dir_.Path() / "stderr"),
            0);
  EXPECT_TRUE(fs::exists(List()));
}

TEST_F(PublisherTest, WarnsWhenTheTcpListWouldNotFitItsReply) {
  // Each record is the name (with ".Zzip"), "&", the empty version, "&", the size and "#".
  for (int i = 0; i < 50; ++i) AddFile("f" + std::string(90, 'x') + std::to_string(i));
  const TPublishResult summary = PublishRelease(Release(), Out(), "http://srv/");
  EXPECT_GT(summary.TcpListBytes, kMaxListText);
  EXPECT_NE(summary.HttpOnly.find("fetch update.txt"), std::string::npos) << summary.HttpOnly;
  EXPECT_TRUE(fs::exists(List()));
}

// Whether the server's list reply holds the list or only the names it gives, the summary says
// as the server then does, across the last bytes beside the names: the list files, and the
// report command of the server that collects a release's reports.
TEST_F(PublisherTest, SaysWhichListReplyTheServerSends) {
  // Each record: the name with ".Zzip", "&", the empty version, "&", the size, the two hashes
  // and four more separators.
  for (int i = 0; i < 15; ++i) AddFile("f" + std::to_string(i + 10) + std::string(112, 'x'));
  const struct {
    const char* title;
    const char* reportUrl;
    std::vector<std::string> serverNames;
    std::size_t room;
  } cases[] = {
      {"no report address", "", {}, 4086},
      {"a report address", "http://collector.test/report", {ReportCommandOffer()}, 4076},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    bool held = false;
    bool fitsAloneOnly = false;
    for (std::size_t length = 90; length <= 150; ++length) {
      SCOPED_TRACE(length);
      fs::remove_all(Release() / "last");
      AddFile("last/" + std::string(length, 'y'));
      const TPublishResult summary = PublishRelease(Release(), Out(), "http://srv/", std::nullopt,
                                                    kFullRollout, {}, 0, c.reportUrl);
      const auto catalog = server::LoadCatalog(Out(), c.serverNames);
      EXPECT_EQ(summary.ReplyHoldsList, catalog->ReplyHoldsList) << summary.ReplyListBytes;
      EXPECT_EQ(summary.HttpOnly.empty(), catalog->ReplyHoldsList) << summary.HttpOnly;
      EXPECT_EQ(summary.ReplyOffers, ReadListReply(catalog->ListPayload).Offers);
      EXPECT_EQ(summary.ReplyRoom, c.room);
      held = held || summary.ReplyHoldsList;
      fitsAloneOnly =
          fitsAloneOnly || (!summary.ReplyHoldsList && summary.ReplyListBytes <= kMaxListText &&
                            fs::exists(Out() / "Download" / "update.tcp"));
    }
    EXPECT_TRUE(held);
    EXPECT_TRUE(fitsAloneOnly);
  }
}

TEST_F(PublisherTest, CarriesTheConnectionsInTheListFileOnlyAboveOne) {
  AddFile("bin/trade.dll", "abc");
  AddFile("readme.txt", "notes");
  PublishRelease(Release(), Out(), "http://srv/");
  const std::string plain = ReadBytes(List());
  EXPECT_FALSE(HttpListConnections(plain));
  PublishRelease(Release(), Out(), "http://srv/", std::nullopt, kFullRollout, {}, 0, {}, 1);
  EXPECT_EQ(ReadBytes(List()), plain);
  for (const int connections : {2, 4, 16}) {
    SCOPED_TRACE(connections);
    PublishRelease(Release(), Out(), "http://srv/", std::nullopt, 30, {}, 0, {}, connections);
    const std::string list = ReadBytes(List());
    EXPECT_EQ(HttpListConnections(list), connections);
    EXPECT_EQ(HttpListRollout(list).Percent, 30);
    const auto entries = ReadUpdateList(list);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2u);
  }
  for (const int refused : {0, 17}) {
    EXPECT_THROW(PublishRelease(Release(), Out(), "http://srv/", std::nullopt, kFullRollout, {}, 0,
                                {}, refused),
                 TPublishError);
  }
}

TEST_F(PublisherTest, CarriesTheRolloutInBothListsAndKeepsTheEntries) {
  AddFile("bin/trade.dll", "abc");
  AddFile("readme.txt", "notes");
  const fs::path tcpForm = Out() / "Download" / "update.tcp";
  PublishRelease(Release(), Out(), "http://srv/");
  const std::string full = ReadBytes(List());
  EXPECT_EQ(HttpListRollout(full).State, TRollout::TState::Absent);
  EXPECT_EQ(TcpListRollout(ReadBytes(tcpForm)).State, TRollout::TState::Absent);
  const auto entries = ReadUpdateList(full);
  ASSERT_TRUE(entries);

  for (const int percent : {30, 60, 0, 100}) {
    SCOPED_TRACE(percent);
    PublishRelease(Release(), Out(), "http://srv/", std::nullopt, percent);
    const std::string list = ReadBytes(List());
    const TRollout http = HttpListRollout(list);
    const TRollout tcp = TcpListRollout(ReadBytes(tcpForm));
    EXPECT_EQ(http.State, percent == 100 ? TRollout::TState::Absent : TRollout::TState::Given);
    EXPECT_EQ(http.Percent, percent);
    EXPECT_EQ(tcp.State, http.State);
    EXPECT_EQ(tcp.Percent, percent);
    // Re-published at another percent, the release names the same files: each installation
    // keeps its bucket.
    const auto again = ReadUpdateList(list);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      EXPECT_EQ((*again)[i].FileName, (*entries)[i].FileName);
      EXPECT_EQ((*again)[i].Ver, (*entries)[i].Ver);
      EXPECT_EQ((*again)[i].Size, (*entries)[i].Size);
    }
  }

  for (const int bad : {-1, 101}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(PublishRelease(Release(), Out(), "http://srv/", std::nullopt, bad), TPublishError);
  }
}

TEST_F(PublisherTest, WritesTheReportAddressIntoTheListAndRefusesUnusableOnes) {
  AddFile("trade.dll", "abc");
  PublishRelease(Release(), Out(), "http://srv/");
  EXPECT_EQ(HttpListReportUrl(ReadBytes(List())), "");
  PublishRelease(Release(), Out(), "http://srv/", std::nullopt, kFullRollout, {}, 0,
                 "https://collector.test:8443/report");
  const std::string list = ReadBytes(List());
  EXPECT_EQ(HttpListReportUrl(list), "https://collector.test:8443/report");
  ASSERT_TRUE(ReadUpdateList(list));
  EXPECT_EQ(ReadUpdateList(list)->size(), 1U);

  for (const char* bad : {"ftp://c/report", "http://", "http://c/a b", "http://c/<x>"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(
        PublishRelease(Release(), Out(), "http://srv/", std::nullopt, kFullRollout, {}, 0, bad),
        TPublishError);
    const fs::path err = dir_.Path() / "stderr";
    EXPECT_EQ(RunPublisher({Release().string(), Out().string(), "--base-url", "http://srv/",
                            "--report-url", bad},
                           err),
              2);
    EXPECT_NE(ReadBytes(err).find("--report-url"), std::string::npos) << ReadBytes(err);
  }
  EXPECT_EQ(HttpListReportUrl(ReadBytes(List())), "https://collector.test:8443/report");
}

// Every file that differs from a previous release gets one patch per distinct base; the patch
// lies where its listed URL points, and applied to its base it gives the released file.
TEST_F(PublisherTest, WritesAndListsPatchesFromPreviousReleases) {
  std::string big(64 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  std::string changed = big;
  changed[1000] ^= 1;
  std::string other = big;
  other[40000] ^= 1;
  const fs::path v1 = dir_.Path() / "v1";
  const fs::path v2 = dir_.Path() / "v2";
  AddFile("bin/app.dll", changed);
  AddFile("same.txt", "same");
  AddFile("new.txt", "new");
  AddFile("tiny.txt", "abc");
  AddFileTo(v1, "bin/app.dll", big);
  AddFileTo(v1, "same.txt", "same");
  AddFileTo(v1, "tiny.txt", "xyz");
  AddFileTo(v2, "bin/app.dll", other);
  AddFileTo(v2, "same.txt", "same");
  // A third folder holding the first one's version again gives no second patch.
  const TPublishResult summary =
      PublishRelease(Release(), Out(), "http://srv/pub/", std::nullopt, kFullRollout, {v1, v2, v1});
  const std::vector<TListEntry> entries = ReadUpdateList(ReadBytes(List())).value();
  ASSERT_EQ(entries.size(), 4u);
  // Sorted: bin/app.dll, new.txt, same.txt, tiny.txt.
  const std::vector<TListedPatch>& patches = entries[0].Patches;
  ASSERT_EQ(patches.size(), 2u);
  std::uintmax_t total = 0;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& base = i == 0 ? big : other;
    EXPECT_EQ(patches[i].BaseHash, Sha256Hex(base));
    const std::string name = PatchFileName("app.dll.Zzip", patches[i].BaseHash);
    const fs::path file = Out() / "Download" / "bin" / name;
    EXPECT_EQ(patches[i].Url, "http://srv/pub/Download/bin/" + name);
    const std::string patch = ReadBytes(file);
    EXPECT_EQ(patches[i].Size, patch.size());
    EXPECT_EQ(patches[i].PatchHash, Sha256Hex(patch));
    std::string out;
    ASSERT_EQ(ApplyPatch(base, patch, out).Error, TPatchError::None);
    EXPECT_EQ(out, changed);
    total += patch.size();
  }
  // No earlier version, the same version, or a patch not smaller than the package: none.
  EXPECT_TRUE(entries[1].Patches.empty());
  EXPECT_TRUE(entries[2].Patches.empty());
  EXPECT_TRUE(entries[3].Patches.empty());
  EXPECT_EQ(summary.Patches, 2);
  EXPECT_EQ(summary.PatchBytes, total);
  EXPECT_EQ(summary.PatchedPackageBytes,
            fs::file_size(Out() / "Download" / "bin" / "app.dll.Zzip"));
  // A missing previous folder is an error, not a release without patches.
  EXPECT_THROW(PublishRelease(Release(), Out(), "http://srv/pub/", std::nullopt, kFullRollout,
                              {dir_.Path() / "missing"}),
               TPublishError);
}

// Packages, hashes and patches are made on many threads; the published folder is the same
// byte for byte whatever their number.
TEST_F(PublisherTest, PublishesTheSameBytesOnOneThreadAndOnMany) {
  const fs::path v1 = dir_.Path() / "v1";
  for (std::size_t i = 0; i < 12; ++i) {
    std::string old(32 * 1024 + 997 * i, '\0');
    for (std::size_t j = 0; j < old.size(); ++j) old[j] = static_cast<char>((j * (7919 + i)) >> 4);
    std::string changed = old;
    changed.insert(old.size() / 3, "a few new bytes " + std::to_string(i));
    const std::string name = "dir" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".bin";
    AddFile(name, changed);
    AddFileTo(v1, name, old);
  }
  std::map<std::string, std::string> published[2];
  const unsigned threads[] = {1, 8};
  for (int run = 0; run < 2; ++run) {
    const fs::path out = dir_.Path() / ("out" + std::to_string(run));
    const TPublishResult summary = PublishRelease(Release(), out, "http://srv/pub/", std::nullopt,
                                                  kFullRollout, {v1}, threads[run]);
    EXPECT_EQ(summary.Patches, 12);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(out)) {
      if (e.is_regular_file())
        published[run][fs::relative(e.path(), out).string()] = ReadBytes(e.path());
    }
  }
  EXPECT_EQ(published[0].size(), 1u + 1u + 12u * 2u);  // update.txt, update.tcp, packages, patches
  EXPECT_TRUE(published[0] == published[1]);
}

}  // namespace
}  // namespace pellucid::test
