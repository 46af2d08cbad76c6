// Whole runs over both transports with a release published by pellucidsync-publish: nginx for
// HTTP, pellucidsync-server for TCP. A key in Client.ini refuses every list that is not the
// one signed, fresh and new; listed hashes refuse swapped packages and spare current files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QProcess>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/ListStage.h"
#include "engine/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "sign/Minisign.h"
#include "sign/SignedList.h"
#include "tests/http/RunFixture.h"
#include "tests/sign/ServerChild.h"
#include "toolkit/IniFile.h"
#include "toolkit/ZlibDeflater.h"
#include "wiring/TransportChoice.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

// The parameter of the suite. With kTcp, SetUp starts a TServer and rewrites DownLoadType and URL
// in Client.ini; with kHttp both stay as InstallClient leaves them.
constexpr int kHttp = 1;
constexpr int kTcp = 2;

// Keeps a path with spaces one argument in the shell that std::system starts. The path must hold
// no single quote, which would end the quoting early.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The cases of a table change the fixture through its public helpers.
class SignedRun : public ::testing::TestWithParam<int> {
 public:
  // The fixture's name is the test's name cut to 24 characters plus the transport, such as
  // "SignedListIsAcceptedAndI-http". The cut drops the "/Http" or "/Tcp" that gtest appends, so
  // without the suffix both runs of a test would share one name.
  SignedRun()
      : f_(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
               .substr(0, 24) +
           (GetParam() == kHttp ? "-http" : "-tcp")) {}

  // Publishing takes the release files, the key and the base URL of nginx, so these come first.
  // The client is installed before its Client.ini is edited.
  void SetUp() override {
    WriteFile(f_.Release() / "data.txt", RandomBytes(200 * 1024, 3));
    WriteFile(f_.Release() / "sub" / "notes.txt", "notes");
    // -W makes a key without a password, so nothing prompts here and SecretKey can answer with an
    // empty one. The shell joins the .pub after the closing quote to the quoted path.
    ASSERT_EQ(std::system((std::string(MINISIGN_EXECUTABLE) + " -G -W -p " + Quoted(KeyFile()) +
                           ".pub -s " + Quoted(KeyFile()) + " >/dev/null 2>&1")
                              .c_str()),
              0);
    f_.ServeOnly();
    ASSERT_EQ(QProcess::execute(PELLUCIDSYNC_PUBLISH,
                                {QString::fromStdString(f_.Release().string()),
                                 QString::fromStdString(f_.Served().string()), "--base-url",
                                 QString::fromStdString(f_.Nginx().BaseUrl()), "--sign-key",
                                 QString::fromStdString(KeyFile())}),
              0);
    f_.InstallClient();
    if (GetParam() == kTcp) {
      server_ = std::make_unique<TServer>(f_.Served());
      WriteIni("DownLoadType", "2");
      WriteIni("URL", "127.0.0.1 " + std::to_string(server_->Port()));
    }
    WriteIni("PublicKey", PublicKeyLine(PublicHalf(SecretKey())));
  }

  // Beside the served directory, not inside it, so the secret key is not among the served files.
  fs::path KeyFile() const { return f_.Served().parent_path() / "list.key"; }
  TSecretKey SecretKey() const {
    return ReadSecretKey(ReadFile(KeyFile()), [] { return std::string(); });
  }
  fs::path Served(const std::string& name) const { return f_.Served() / "Download" / name; }
  fs::path App(const std::string& name) const { return f_.AppDir() / name; }
  // The list file, which pellucidsync-server offers beside its list reply as nginx serves it.
  fs::path ListFile() const { return Served("update.txt"); }

  void WriteIni(const std::string& key, const std::string& value) {
    TIniFile::WriteString(App("Client.ini"), Gbk("在线升级"), key, value);
  }
  // Opens the file anew on each call and so sees what a run has written; a missing key reads as an
  // empty string.
  std::string ReadIni(const std::string& key) const {
    return TIniFile(App("Client.ini")).ReadString(Gbk("在线升级"), key, "");
  }

  // The served list and its signature file.
  std::pair<std::string, std::string> ServedList() const {
    return {ReadFile(ListFile()), ReadFile(Served("update.txt.minisig"))};
  }
  // An empty signature still leaves an empty update.txt.minisig in place, unlike removing the
  // file.
  void ServeList(const std::string& records, const std::string& signature) {
    WriteFile(ListFile(), records);
    WriteFile(Served("update.txt.minisig"), signature);
  }
  std::int64_t PublishedSerial() const {
    const std::string signature = ServedList().second;
    // The leading newline keeps the search from matching inside "untrusted comment: " on the first
    // line; 18 is the length of the text searched for. The served signature must carry a freshness
    // comment, as the result is dereferenced unchecked.
    const std::size_t at = signature.find("\ntrusted comment: ") + 18;
    return ReadFreshness(signature.substr(at, signature.find('\n', at) - at))->Serial;
  }

  void Run() {
    run_.reset();
    view_ = std::make_unique<TRecordingView>();
    TRunOptions options;
    options.AppDir = f_.AppDir();
    options.StageIntervalMs = 20;
    options.HeaderTimeoutMs = 5000;
    options.BodyStallTimeoutMs = 5000;
    run_ = std::make_unique<TUpdateRun>(*view_, options, MakeTransport);
    view_->Attach(run_.get());
    ASSERT_TRUE(run_->FormCreate({"Sorvantdesk.exe"}));
    run_->FormShow();
    ASSERT_TRUE(RunEventsUntil([&] { return view_->Closed || run_->Ended(); }, 30000));
  }
  bool Logged(const std::string& utf8) const {
    for (const std::string& hint : view_->Hints) {
      if (Utf8(hint).find(utf8) != std::string::npos) return true;
    }
    return false;
  }
  bool Boxed(Txt text) const {
    for (const TMessageBox& box : view_->Boxes) {
      if (Utf8(box.Text).find(BuiltinUtf8(text)) != std::string::npos) return true;
    }
    return false;
  }
  bool Fetched(const std::string& package) {
    return GetParam() == kHttp
               ? f_.Nginx().AccessLog().find(package) != std::string::npos
               : fs::exists(App("DownLoad") / package) || Logged(package + ":开始下载.");
  }

  // Destroyed in reverse order: the run goes before the view it refers to, and the server before
  // the directory it serves.
  TRunFixture f_;
  std::unique_ptr<TServer> server_;
  std::unique_ptr<TRecordingView> view_;
  std::unique_ptr<TUpdateRun> run_;
};

TEST_P(SignedRun, SignedListIsAcceptedAndItsSerialRecorded) {
  Run();
  EXPECT_TRUE(run_->Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(ReadFile(App("DownLoad/data.txt")), ReadFile(f_.Release() / "data.txt"));
  EXPECT_EQ(ReadFile(App("DownLoad/sub/notes.txt")), "notes");
  EXPECT_EQ(ReadIni("ListSerial"), std::to_string(PublishedSerial()));
}

TEST_P(SignedRun, ChangedStaleOrUnsignedListsAreRefusedBeforeAnyFetch) {
  struct TCase {
    const char* name;
    std::function<void(SignedRun&)> change;
    Txt refusal;
  };
  const auto editRecords = [](SignedRun& t, const std::string& from, const std::string& to) {
    auto [records, signature] = t.ServedList();
    const std::size_t at = records.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    t.ServeList(records.replace(at, from.size(), to), signature);
  };
  const auto resign = [](SignedRun& t, const TFreshness& freshness) {
    const std::string records = t.ServedList().first;
    t.ServeList(records, SignMessage(t.SecretKey(), records, FreshnessComment(freshness), "u"));
  };
  const std::int64_t now = std::time(nullptr);
  const TCase cases[] = {
      {"one byte of a URL",
       [&](SignedRun& t) { editRecords(t, "Download/data.txt.Zzip<", "Download/data.txT.Zzip<"); },
       Txt::ListBadSignature},
      {"one byte of a size",
       [&](SignedRun& t) {
         const std::string size = std::to_string(fs::file_size(t.Served("data.txt.Zzip")));
         const std::string changed =
             size.substr(0, size.size() - 1) + (size.back() == '1' ? "2" : "1");
         editRecords(t, ">" + size + "<", ">" + changed + "<");
       },
       Txt::ListBadSignature},
      {"unsigned", [](SignedRun& t) { t.ServeList(t.ServedList().first, ""); }, Txt::ListUnsigned},
      {"older serial",
       [](SignedRun& t) { t.WriteIni("ListSerial", std::to_string(t.PublishedSerial() + 1)); },
       Txt::ListRolledBack},
      {"expired",
       [&](SignedRun& t) {
         resign(t, {now - 100, now, now - 1});
       },
       Txt::ListExpired},
      {"signed by another key",
       [](SignedRun& t) {
         TPublicKey other = PublicHalf(t.SecretKey());
         other.Key[0] ^= 1;
         t.WriteIni("PublicKey", PublicKeyLine(other));
       },
       Txt::ListBadSignature},
      {"key line damaged", [](SignedRun& t) { t.WriteIni("PublicKey", "RWQ"); },
       Txt::ListKeyInvalid},
  };
  const std::string published = ReadFile(ListFile());
  const std::string signature = ReadFile(Served("update.txt.minisig"));
  const std::string ini = ReadFile(App("Client.ini"));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ListFile(), published);
    WriteFile(Served("update.txt.minisig"), signature);
    WriteFile(App("Client.ini"), ini);
    c.change(*this);
    Run();
    EXPECT_TRUE(Boxed(c.refusal));
    EXPECT_TRUE(Logged(BuiltinUtf8(c.refusal)));
    EXPECT_FALSE(Fetched("data.txt.Zzip"));
    EXPECT_FALSE(run_->Outcome().End == TRunEnd::UpgraderStarted);
    EXPECT_TRUE(view_->Rows.empty());
  }
}

TEST_P(SignedRun, SwappedPackageIsDeletedNotUnpacked) {
  // Valid zlib of other content, of the very size listed.
  const std::string genuine = ReadFile(Served("data.txt.Zzip"));
  // The genuine package was made from seed 3, so the search starts at 4. Random bytes hardly
  // compress and their deflated sizes lie close together, so an equal size can be found; if none
  // is, the assertion below ends the test.
  std::string swapped;
  for (unsigned seed = 4; swapped.size() != genuine.size() && seed < 400; ++seed) {
    swapped = DeflateBytes(RandomBytes(200 * 1024, seed));
  }
  ASSERT_EQ(swapped.size(), genuine.size());
  WriteFile(Served("data.txt.Zzip"), swapped);
  Run();
  EXPECT_TRUE(Logged("data.txt.Zzip" + std::string(BuiltinUtf8(Txt::LogHashMismatch))));
  EXPECT_TRUE(Logged("hash mismatch"));
  EXPECT_FALSE(fs::exists(App("DownLoad/data.txt.Zzip")));
  EXPECT_FALSE(fs::exists(App("DownLoad/data.txt")));
  EXPECT_EQ(ReadFile(App("DownLoad/sub/notes.txt")), "notes");
}

TEST_P(SignedRun, InstalledFileWithTheListedHashIsNotFetched) {
  fs::copy_file(f_.Release() / "data.txt", App("data.txt"));
  Run();
  EXPECT_TRUE(Logged("data.txt.Zzip:已升级,取消下载."));
  EXPECT_FALSE(Fetched("data.txt.Zzip"));
  // Shows that Fetched does notice a download, which gives the negative check above its weight.
  EXPECT_TRUE(Fetched("notes.txt.Zzip"));
}

TEST_P(SignedRun, WithoutAKeyTheSignatureIsNotAsked) {
  WriteIni("PublicKey", "");
  fs::remove(Served("update.txt.minisig"));
  Run();
  EXPECT_TRUE(run_->Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(ReadIni("ListSerial"), "");
  EXPECT_FALSE(Boxed(Txt::ListUnsigned));
  if (GetParam() == kHttp) {
    EXPECT_EQ(f_.Nginx().AccessLog().find("minisig"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SignedRun, ::testing::Values(kHttp, kTcp),
                         [](const auto& param) { return param.param == kHttp ? "Http" : "Tcp"; });

}  // namespace
}  // namespace pellucid::test
