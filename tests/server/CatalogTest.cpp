// pellucidsync-server reads update.txt with the client's list reader: every list gives the
// same entries over HTTP (read by the client) and over TCP (the server's list text, split by
// the client).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ListReply.h"
#include "protocol/ListRollout.h"
#include "protocol/ReportCommand.h"
#include "protocol/UpdateListFormat.h"
#include "server/CatalogCache.h"
#include "server/UpdateServer.h"
#include "tests/toolkit/TempDir.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const server::TCatalog> CatalogOf(const std::string& updateTxt) {
  static int serial = 0;
  static const TempDir root;
  const fs::path dir = root.Path() / std::to_string(++serial);
  fs::create_directories(dir / "Download");
  std::ofstream(dir / "Download" / "update.txt", std::ios::binary) << updateTxt;
  return server::LoadCatalog(dir);
}

// What the client makes of the list reply.
std::vector<TListEntry> TcpEntries(const server::TCatalog& catalog) {
  return SplitTcpList(DecodeListReply(catalog.ListPayload));
}

TEST(ServerCatalog, SameEntriesOverBothTransports) {
  struct Case {
    const char* name;
    std::string block;  // between "[update]" and "[/update]"
    std::size_t entries;
  };
  const std::string two =
      "<FileName1> a.dll.Zzip\r\n</FileName1><Ver1>1.0</Ver1><Size1>10</Size1>"
      "<FileName2>sub\\b.ini.Zzip</FileName2><Ver2>2.0</Ver2><Size2>20</Size2>";
  const Case cases[] = {
      {"plain", "<FileCount>2</FileCount>" + two, 2},
      {"count with a trailing blank", "<FileCount>2 </FileCount>" + two, 0},
      {"count with a leading blank", "<FileCount> 2</FileCount>" + two, 0},
      {"count 0", "<FileCount>0</FileCount>" + two, 0},
      {"negative count", "<FileCount>-2</FileCount>" + two, 0},
      {"count beyond the entries", "<FileCount>3</FileCount>" + two, 3},
      {"count beyond the block", "<FileCount>900</FileCount>" + two, 0},
      // The client searches each closing tag from the start of the block.
      {"closing tag before the opening one",
       "<FileCount>1</FileCount></Ver1><FileName1>a</FileName1><Ver1>1.0</Ver1>", 1},
      {"double-byte name", "<FileCount>1</FileCount><FileName1>\xb0\xb2\xd7\xb0.dll</FileName1>",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = "[update]\r\n" + c.block + "\r\n[/update]\r\n";
    const std::vector<TListEntry> http = ReadUpdateList(list).value_or(std::vector<TListEntry>{});
    ASSERT_EQ(http.size(), c.entries);
    const auto catalog = CatalogOf(list);
    const std::vector<TListEntry> tcp = TcpEntries(*catalog);
    ASSERT_EQ(catalog->Entries.size(), http.size());
    ASSERT_EQ(tcp.size(), http.size());
    for (std::size_t i = 0; i < http.size(); ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(catalog->Entries[i].Name, http[i].FileName);
      EXPECT_EQ(tcp[i].FileName, http[i].FileName);
      EXPECT_EQ(tcp[i].Ver, http[i].Ver);
      EXPECT_EQ(tcp[i].Size, http[i].Size);
    }
  }
}

// Without update.tcp the server's own list offers the release to the share update.txt names.
TEST(ServerCatalog, ItsListCarriesTheRollout) {
  const std::string entries =
      "<FileCount>2</FileCount><FileName1>a.dll.Zzip</FileName1><Ver1>1.0</Ver1><Size1>10</Size1>"
      "<FileName2>b.dll.Zzip</FileName2><Ver2>2.0</Ver2><Size2>20</Size2>";
  for (const int percent : {0, 30, 100}) {
    SCOPED_TRACE(percent);
    const auto catalog = CatalogOf("[update]" + HttpRolloutTag(percent) + entries + "[/update]");
    const std::string text = DecodeListReply(catalog->ListPayload);
    const TRollout rollout = TcpListRollout(text);
    EXPECT_EQ(rollout.State, percent == 100 ? TRollout::TState::Absent : TRollout::TState::Given);
    EXPECT_EQ(rollout.Percent, percent);
    const std::vector<TListEntry> tcp = SplitTcpList(text);
    ASSERT_EQ(tcp.size(), 2u);
    EXPECT_EQ(tcp[0].Size, "10");
    EXPECT_EQ(tcp[0].PackageHash, "");
    EXPECT_EQ(tcp[1].FileName, "b.dll.Zzip");
  }
  EXPECT_THROW(CatalogOf("[update]<Rollout>most</Rollout>" + entries + "[/update]"),
               std::runtime_error);
}

// A list longer than the reply is served whole as update.txt: the reply holds no entry (a
// client that reads only the reply finds nothing, never part of the release) and names the
// file, which is offered with every listed patch and nothing unlisted.
TEST(ServerCatalog, OffersTheListFileAndListedPatchesBesideTheReply) {
  const std::string base(64, 'c');
  const std::string patches = "<Patches1>" + base + " 5 " + std::string(64, 'd') +
                              " http://srv/Download/a.aaa.cccccccccccccccc.patch</Patches1>";
  struct Case {
    const char* name;
    std::string block;
    bool replyHoldsList;
  };
  const Case cases[] = {
      {"short list", "<FileCount>1</FileCount><FileName1>a.aaa.Zzip</FileName1>" + patches, true},
      // Room for the count in the block, so the client reads that many entries.
      {"count beyond the reply",
       "<FileCount>2000</FileCount><FileName1>a.aaa.Zzip</FileName1>" + patches +
           std::string(30000, ' '),
       false},
      {"names longer than the reply",
       "<FileCount>2</FileCount><FileName1>a.aaa.Zzip</FileName1>" + patches + "<FileName2>" +
           std::string(4100, 'b') + "</FileName2>",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto catalog = CatalogOf("[update]" + c.block + "[/update]");
    EXPECT_EQ(catalog->ReplyHoldsList, c.replyHoldsList);
    const TListReplyText reply = ReadListReply(catalog->ListPayload);
    EXPECT_EQ(reply.Text.empty(), !c.replyHoldsList);
    EXPECT_EQ(reply.Offers, (std::vector<std::string>{"update.txt", "files-in-flight"}));
    server::TDrop why{};
    const fs::path root = "/srv/root";
    for (const char* name : {"update.txt", "a.aaa.Zzip", "a.aaa.cccccccccccccccc.patch"}) {
      EXPECT_TRUE(server::OfferedPackage(root, *catalog, name, why)) << name;
    }
    for (const char* name :
         {"update.txt.minisig", "update.tcp", "a.aaa.dddddddddddddddd.patch", "files-in-flight"}) {
      EXPECT_FALSE(server::OfferedPackage(root, *catalog, name, why)) << name;
    }
  }
}

// A list text that fits the reply alone but not beside the names of the list files (and the
// report command of a server that collects reports) is sent as a reply with no entry and the
// names: the client fetches the whole list (and its signature) instead of reading a list
// without them.
TEST(ServerCatalog, SendsNoEntryWithTheNamesWhenTheyDoNotFitBesideTheList) {
  struct Case {
    const char* name;
    bool signedList;
    bool collectsReports;
    std::size_t textBytes;  // of the list text the server makes
    bool replyHoldsList;
    bool inFlightNamed;  // the name of requests in flight would not cost the list its place
  };
  const Case cases[] = {
      {"short", false, false, 100, true, true},
      {"room left for the name", false, false, 4086, true, false},
      {"one byte too many for the name", false, false, 4087, false, true},
      {"the most the reply carries alone", false, false, 4095, false, true},
      {"room left for both names", true, false, 4077, true, false},
      {"one byte too many for both names", true, false, 4078, false, true},
      {"room left for the report command and requests in flight", false, true, 4067, true, true},
      {"room left for the report command", false, true, 4076, true, false},
      {"one byte too many for the report command", false, true, 4077, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is the name, "&1&1#".
    const std::string name(c.textBytes - 5, 'n');
    const std::string list = "[update]<FileCount>1</FileCount><FileName1>" + name +
                             "</FileName1><Ver1>1</Ver1><Size1>1</Size1>[/update]";
    static int serial = 0;
    static const TempDir root;
    const fs::path dir = root.Path() / ("near-full-" + std::to_string(++serial));
    fs::create_directories(dir / "Download");
    std::ofstream(dir / "Download" / "update.txt", std::ios::binary) << list;
    if (c.signedList) std::ofstream(dir / "Download" / "update.txt.minisig") << "signature";
    const std::vector<std::string> more =
        c.collectsReports ? std::vector{ReportCommandOffer()} : std::vector<std::string>{};
    const auto catalog = server::LoadCatalog(dir, more);
    EXPECT_EQ(catalog->ReplyHoldsList, c.replyHoldsList);
    const TListReplyText reply = ReadListReply(catalog->ListPayload);
    EXPECT_EQ(reply.Text, c.replyHoldsList ? name + "&1&1#" : "");
    std::vector<std::string> offers = ListFileOffers(c.signedList);
    if (c.inFlightNamed) offers.emplace_back(kFilesInFlightOffer);
    offers.insert(offers.end(), more.begin(), more.end());
    EXPECT_EQ(reply.Offers, offers);
  }
}

TEST(ServerCatalog, RefusesWhatTheListReplyCannotCarry) {
  struct Case {
    const char* name;
    std::string block;
  };
  const Case cases[] = {
      {"separator in a field", "<FileCount>1</FileCount><FileName1>a&b</FileName1>"},
      {"record end in a field", "<FileCount>1</FileCount><Ver1>1#2</Ver1>"},
      // The blank after the lead byte is trimmed from the name, leaving half a character.
      {"name ending in half a character",
       "<FileCount>1</FileCount><FileName1>a\xb0 </FileName1><Ver1>1.0</Ver1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(CatalogOf("[update]" + c.block + "[/update]"), std::runtime_error);
  }
}

std::string OneEntryList(const std::string& name) {
  return "[update]<FileCount>1</FileCount><FileName1>" + name + "</FileName1>[/update]";
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The cache must never serve a list that is no longer on disk.
TEST(ServerCatalogCache, ServesWhatIsOnDiskNow) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& download)> change;
    std::string listText;  // what the client reads from the reply after the change
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, "a.Zzip&&#"},
      {"list replaced by a rename, same size",
       [](const fs::path& d) {
         WriteFile(d / "new.txt", OneEntryList("b.Zzip"));
         fs::rename(d / "new.txt", d / "update.txt");
       },
       "b.Zzip&&#"},
      {"list rewritten in place, other size",
       [](const fs::path& d) { WriteFile(d / "update.txt", OneEntryList("bb.Zzip")); },
       "bb.Zzip&&#"},
      {"published TCP list appears",
       [](const fs::path& d) { WriteFile(d / "update.tcp", "a.Zzip&1&2#"); }, "a.Zzip&1&2#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir root;
    const fs::path download = root.Path() / "Download";
    fs::create_directories(download);
    WriteFile(download / "update.txt", OneEntryList("a.Zzip"));
    // Past the clock tick of the write: the catalog read now is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server::TCatalogCache cache(root.Path());
    const auto before = cache.Current();
    c.change(download);
    const auto after = cache.Current();
    EXPECT_EQ(DecodeListReply(after->ListPayload), c.listText);
    EXPECT_EQ(after == before, std::string(c.name) == "unchanged");
  }
}

TEST(ServerCatalogCache, RereadsAListChangedWithinTheClockTick) {
  const TempDir root;
  const fs::path download = root.Path() / "Download";
  fs::create_directories(download);
  WriteFile(download / "update.tcp", "a.Zzip&1&2#");
  WriteFile(download / "update.txt", OneEntryList("a.Zzip"));
  // Just written, and rewritten at once: the stamps alone cannot tell a rewrite of the same
  // size within the tick from no change.
  server::TCatalogCache cache(root.Path());
  EXPECT_EQ(DecodeListReply(cache.Current()->ListPayload), "a.Zzip&1&2#");
  WriteFile(download / "update.tcp", "b.Zzip&1&2#");
  EXPECT_EQ(DecodeListReply(cache.Current()->ListPayload), "b.Zzip&1&2#");
  fs::remove(download / "update.tcp");
  EXPECT_EQ(DecodeListReply(cache.Current()->ListPayload), "a.Zzip&&#");
  fs::remove(download / "update.txt");
  EXPECT_THROW(cache.Current(), std::runtime_error);
}

}  // namespace
}  // namespace pellucid::test
