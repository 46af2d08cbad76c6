// The run engine against a scripted transport. Each row is a list outcome, the outcomes of
// the two packages and a moment at which the user stops the run, with the boxes, log lines,
// stages and outcome the run must show; rows run in both transport modes unless the texts
// of the modes differ.
#include <gtest/gtest.h>
#include <sodium.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/Stage.h"
#include "engine/UpdateRun.h"
#include "sign/Minisign.h"
#include "sign/Sha256.h"
#include "sign/SignedList.h"
#include "tests/support/FakeTransport.h"
#include "tests/support/Noise.h"
#include "tests/support/RecordingView.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kHttp = 1;
constexpr unsigned kTcp = 2;
constexpr unsigned kBothModes = kHttp | kTcp;

// Boxes as the run log writes them, "caption: text", or the text alone without a caption.
constexpr const char* kQuit = "操作提示: 升级尚未全部完成，确实要退出吗？";
constexpr const char* kForced =
    "操作提示: 升级文件尚未全部准备好，强制升级可能造成版本错乱，确定要升级吗?";
constexpr const char* kHandOver = "操作提示: 升级文件下载完毕，需要退出客户端程序便于更新！";
constexpr const char* kNoFiles = "检测到没有待升级的文件,退出升级.";
constexpr const char* kNothing = "没有待升级文件,退出升级!";
constexpr const char* kRefusedBox =
    "下载: 服务器证书验证失败:updates.test:443: certificate has expired";
constexpr const char* kTcpLostBox =
    "连接错误!下载 < readme.txt.Zzip > "
    "失败!可能当前网络环境比较差或升级服务器已关闭,请选择非交易时间重新尝试.";

// The release: two files, one in a folder.
constexpr const char* kFirst = "readme.txt.Zzip";
constexpr const char* kSecond = "sub\\data.bin.Zzip";

enum class TList {
  Release,   // the list of the release
  Fails,     // HTTP: an error status; TCP: the connection ends
  Stalls,    // no answer
  Text,      // ListText
  Current,   // the release, every file of it already installed
  Signed,    // the release signed, with PublicKey in Client.ini
  Unsigned,  // the release unsigned, with PublicKey in Client.ini
};
// The first package on disk before the run.
enum class TPartial {
  None,
  FirstHalf,
  Larger,      // the package and more
  Whole,       // the package, left by an earlier run
  WrongWhole,  // other bytes of the package's size
};
enum class TStop {
  None,
  CancelInList,      // Cancel while the list fetch is stalled
  CancelInDownload,  // Cancel while the first package is stalled
  CloseInBox,        // a close requested while the box CloseInBox is open
  // Cancel while the first package is stalled; it ends while the quit question is open.
  CancelAsPackageEnds,
};

struct TRow {
  const char* Name;
  unsigned Modes = kBothModes;
  TList List = TList::Release;
  const char* ListText = "";
  TFakeEnd First = TFakeEnd::Complete;
  TFakeEnd Second = TFakeEnd::Complete;
  std::optional<TFetchNotice> Notice{};        // of the first package
  std::optional<TFetchNotice> SecondNotice{};  // of the second, the last one listed
  TPackageFetched::TRefusal Refusal = TPackageFetched::TRefusal::Certificate;
  TPartial Partial = TPartial::None;
  TStop Stop = TStop::None;
  const char* CloseInBox = "";
  TBoxAnswer Forced = TBoxAnswer::No;  // to the forced-upgrade question
  TBoxAnswer Quit = TBoxAnswer::Yes;   // to the quit question of a Cancel
  // Each box starts with its piece; {DownLoad} stands for the download directory.
  std::vector<std::string> Boxes{};
  std::vector<std::string> Logged{};  // starts of log lines, in this order
  std::vector<std::string> NotLogged{};
  const char* Stages = "";  // every stage entered
  TRunEnd End = TRunEnd::Failed;
  const char* Cause = "";  // a piece of a failed run's cause
  std::vector<std::string> Fetched{};
  std::vector<std::string> Unpacked{};  // packages whose files are in DownLoad/ afterwards
  std::vector<std::string> Kept{};      // packages left in DownLoad/
};

const std::vector<TRow>& Rows() {
  const std::vector<std::string> handedOverLog = {"readme.txt.Zzip:开始下载.",
                                                  "sub\\data.bin.Zzip:开始下载.",
                                                  "开始解压......",
                                                  "解压文件:readme.txt.Zzip......",
                                                  "解压文件:sub\\data.bin.Zzip......",
                                                  "解压完毕！",
                                                  "正在启动更新程序..."};
  const std::vector<std::string> both = {kFirst, kSecond};
  static const std::vector<TRow> rows = {
      // ---- the list
      {.Name = "ListFetchFails",
       .Modes = kHttp,
       .List = TList::Fails,
       .Boxes = {"获得升级文件列表: 错误:HTTP 404 Not Found.自动升级即将退出.", kQuit},
       .Stages = "0 5",
       .Cause = "the update list could not be fetched: HTTP 404 Not Found"},
      {.Name = "ListFetchFails",
       .Modes = kTcp,
       .List = TList::Fails,
       .Boxes = {"获得升级文件列表: 由于您的网络环境比较差或升级服务器已关闭,自动升级程序将退出,"
                 "请选择非交易时间重新尝试",
                 kQuit},
       .Stages = "0 5",
       .Cause = "the connection to the update server ended"},
      {.Name = "ListWithoutUpdateBlock",
       .Modes = kHttp,
       .List = TList::Text,
       .ListText = "<FileCount>1</FileCount>\r\n<FileName1>readme.txt.Zzip</FileName1>\r\n",
       .Boxes = {kNothing, kQuit},
       .Logged = {"升级列表无法读取:no [update] block"},
       .Stages = "0 5",
       .Cause = "the update list cannot be read: no [update] block"},
      {.Name = "ListCountNotANumber",
       .Modes = kHttp,
       .List = TList::Text,
       .ListText = "[update]\r\n<FileCount>two</FileCount>\r\n[/update]\r\n",
       .Boxes = {kNothing, kQuit},
       .Logged = {"升级列表无法读取:the file count is not a number"},
       .Stages = "0 5",
       .Cause = "the update list cannot be read"},
      {.Name = "ListCountZero",
       .Modes = kHttp,
       .List = TList::Text,
       .ListText = "[update]\r\n<FileCount>0</FileCount>\r\n[/update]\r\n",
       .Boxes = {kNothing, kQuit},
       .Logged = {"升级列表无法读取:the file count is 0"},
       .Stages = "0 5",
       .Cause = "the update list cannot be read"},
      {.Name = "ListIsAnHtmlPage",
       .Modes = kHttp,
       .List = TList::Text,
       .ListText = "<html><head><title>Welcome</title></head><body>It works!</body></html>\r\n",
       .Boxes = {kNothing, kQuit},
       .Logged = {"升级列表无法读取:no [update] block"},
       .Stages = "0 5",
       .Cause = "the update list cannot be read"},
      {.Name = "ListWithoutRecordEnd",
       .Modes = kTcp,
       .List = TList::Text,
       .ListText = "readme.txt.Zzip&1.0&34",
       .Boxes = {kNothing},
       .Logged = {"升级列表无法读取:no entry ends with #"},
       .Stages = "0 5",
       .Cause = "the update list cannot be read"},
      {.Name = "UnsignedListRefused",
       .Modes = kHttp,
       .List = TList::Unsigned,
       .Boxes = {"获得升级文件列表: 升级列表没有签名,拒绝使用!自动升级即将退出.", kQuit},
       .Logged = {"升级列表没有签名,拒绝使用!"},
       .Stages = "0 5",
       .Cause = "the update list was refused"},
      {.Name = "UnsignedListRefused",
       .Modes = kTcp,
       .List = TList::Unsigned,
       .Boxes = {"获得升级文件列表: 升级列表没有签名,拒绝使用!自动升级即将退出."},
       .Logged = {"升级列表没有签名,拒绝使用!"},
       .Stages = "0 5",
       .Cause = "the update list was refused"},
      {.Name = "EveryFileCurrent",
       .List = TList::Current,
       .Boxes = {kNoFiles, kQuit},
       .Logged = {"readme.txt.Zzip:已升级,取消下载.", "sub\\data.bin.Zzip:已升级,取消下载.",
                  "开始解压......", "解压完毕！"},
       .Stages = "0 1 2 5",
       .End = TRunEnd::NothingToDo},
      // ---- the packages
      {.Name = "BothPackagesComplete",
       .Boxes = {kHandOver},
       .Logged = handedOverLog,
       .NotLogged = {"失败"},
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = both},
      {.Name = "SignedListAccepted",
       .List = TList::Signed,
       .Boxes = {kHandOver},
       .Logged = handedOverLog,
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = both},
      {.Name = "PartialPackageResumed",
       .Modes = kHttp,
       .First = TFakeEnd::Resumed,
       .Partial = TPartial::FirstHalf,
       .Boxes = {kHandOver},
       .Logged = handedOverLog,
       .NotLogged = {"从头重新下载", "失败"},
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = both},
      {.Name = "ResumeRefusedStartsOver",
       .Modes = kHttp,
       .First = TFakeEnd::Resumed,
       .Notice = TFetchNotice::StartedOverNoResume,
       .Partial = TPartial::FirstHalf,
       .Boxes = {kHandOver},
       .Logged = {"readme.txt.Zzip:开始下载.", "readme.txt.Zzip:服务器不支持断点续传,从头重新下载.",
                  "解压文件:readme.txt.Zzip......"},
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = both},
      // A server closing after the size reply of the last entry has always been logged as
      // that file's failure; the transfer still ends, and the run goes on from there.
      {.Name = "LastServerClosingIsLoggedAndTheTransferEnds",
       .Modes = kHttp,
       .SecondNotice = TFetchNotice::ServerClosing,
       .Boxes = {kHandOver},
       .Logged = {"sub\\data.bin.Zzip:开始下载.", "下载文件sub\\data.bin.Zzip失败！",
                  "开始解压......", "解压文件:sub\\data.bin.Zzip......"},
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = both},
      {.Name = "ServerClosingBeforeTheLastEntryIsNotLogged",
       .Modes = kHttp,
       .Notice = TFetchNotice::ServerClosing,
       .Boxes = {kHandOver},
       .NotLogged = {"下载文件readme.txt.Zzip失败！"},
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = both},
      {.Name = "LargerPartStartsOver",
       .Modes = kHttp,
       .First = TFakeEnd::Resumed,
       .Notice = TFetchNotice::StartedOverLarger,
       .Partial = TPartial::Larger,
       .Boxes = {kHandOver},
       .Logged = {"readme.txt.Zzip:开始下载.",
                  "readme.txt.Zzip:本地文件比服务器上的大,从头重新下载.",
                  "解压文件:readme.txt.Zzip......"},
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = both},
      {.Name = "PackageLeftByAnEarlierRunIsNotFetchedAgain",
       .Partial = TPartial::Whole,
       .Boxes = {kHandOver},
       .Logged = {"readme.txt.Zzip:下载完毕,取消下载.", "sub\\data.bin.Zzip:开始下载.",
                  "解压文件:readme.txt.Zzip......", "解压文件:sub\\data.bin.Zzip......"},
       .NotLogged = {"readme.txt.Zzip:开始下载."},
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = {kSecond},
       .Unpacked = both},
      {.Name = "DamagedPackageLeftByAnEarlierRunIsFetchedAgain",
       .Partial = TPartial::WrongWhole,
       .Boxes = {kHandOver},
       .Logged = {"readme.txt.Zzip:校验值不符(hash mismatch),已删除,不解压.",
                  "readme.txt.Zzip:开始下载.", "解压文件:readme.txt.Zzip......"},
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = both},
      {.Name = "DamagedPackageLeftBeforeASignedListIsFetchedAgain",
       .List = TList::Signed,
       .Partial = TPartial::WrongWhole,
       .Boxes = {kHandOver},
       .Logged = {"readme.txt.Zzip:校验值不符(hash mismatch),已删除,不解压.",
                  "readme.txt.Zzip:开始下载.", "解压文件:readme.txt.Zzip......"},
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = both},
      {.Name = "CertificateRefused",
       .Modes = kHttp,
       .First = TFakeEnd::Refused,
       .Boxes = {kRefusedBox, kForced, kQuit},
       .Logged = {"readme.txt.Zzip:开始下载.",
                  "下载文件readme.txt.Zzip失败！ (updates.test:443: certificate has expired)",
                  "服务器证书验证失败:updates.test:443: certificate has expired",
                  "sub\\data.bin.Zzip:开始下载.", "解压文件:sub\\data.bin.Zzip......",
                  "解压完毕！"},
       .NotLogged = {"解压文件:readme.txt.Zzip", "正在启动更新程序"},
       .Stages = "0 1 2 5",
       .Cause = "readme.txt.Zzip: updates.test:443: certificate has expired",
       .Fetched = both,
       .Unpacked = {kSecond}},
      {.Name = "ProxyRefusedAndUpgradeForced",
       .Modes = kHttp,
       .Second = TFakeEnd::Refused,
       .Refusal = TPackageFetched::TRefusal::Proxy,
       .Forced = TBoxAnswer::Yes,
       .Boxes = {"下载: 代理服务器拒绝了请求:proxy.test:3128 answered 407", kForced, kHandOver},
       .Logged = {"下载文件sub\\data.bin.Zzip失败！ (proxy.test:3128 answered 407)",
                  "代理服务器拒绝了请求:proxy.test:3128 answered 407",
                  "解压文件:readme.txt.Zzip......", "正在启动更新程序..."},
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = {kFirst}},
      {.Name = "DiskFull",
       .Modes = kHttp,
       .First = TFakeEnd::DiskFull,
       .Boxes = {"下载: 磁盘空间不足:{DownLoad}", kForced, kQuit},
       .Logged = {"下载文件readme.txt.Zzip失败！ (disk full: No space left on device, the "
                  "unfinished file was removed)",
                  "sub\\data.bin.Zzip:开始下载.", "解压文件:sub\\data.bin.Zzip......"},
       .Stages = "0 1 2 5",
       .Cause = "readme.txt.Zzip: disk full",
       .Fetched = both,
       .Unpacked = {kSecond}},
      {.Name = "ConnectionLost",
       .Modes = kHttp,
       .First = TFakeEnd::ConnectionLost,
       .Boxes = {"连接断开……", kForced, kQuit},
       .Logged = {"下载文件readme.txt.Zzip失败！ (connection closed during the body)",
                  "sub\\data.bin.Zzip:开始下载.", "解压文件:sub\\data.bin.Zzip......"},
       .Stages = "0 1 2 5",
       .Cause = "readme.txt.Zzip: connection closed during the body",
       .Fetched = both,
       .Unpacked = {kSecond},
       .Kept = {kFirst}},
      {.Name = "ConnectionLost",
       .Modes = kTcp,
       .First = TFakeEnd::ConnectionLost,
       .Boxes = {kTcpLostBox, kQuit},
       .Logged = {"readme.txt.Zzip:开始下载.", "下载文件readme.txt.Zzip失败！ (connection lost)"},
       .NotLogged = {"sub\\data.bin.Zzip:开始下载."},
       .Stages = "0 1 5",
       .Cause = "the connection to the update server ended",
       .Fetched = {kFirst}},
      {.Name = "HashMismatch",
       .First = TFakeEnd::HashMismatch,
       .Boxes = {kForced, kQuit},
       .Logged = {"readme.txt.Zzip:开始下载.", "sub\\data.bin.Zzip:开始下载.", "开始解压......",
                  "readme.txt.Zzip:校验值不符(hash mismatch),已删除,不解压.",
                  "下载文件readme.txt.Zzip失败！ (the package's hash differs from the list's)",
                  "解压文件:sub\\data.bin.Zzip......", "解压完毕！"},
       .NotLogged = {"解压文件:readme.txt.Zzip"},
       .Stages = "0 1 2 5",
       .Cause = "readme.txt.Zzip: the package's hash differs from the list's",
       .Fetched = both,
       .Unpacked = {kSecond}},
      // ---- the user stops the run
      {.Name = "CancelDuringListFetch",
       .List = TList::Stalls,
       .Stop = TStop::CancelInList,
       .Boxes = {kQuit},
       .Stages = "0 5",
       .End = TRunEnd::Cancelled},
      {.Name = "CancelDuringStalledDownload",
       .First = TFakeEnd::Stalled,
       .Stop = TStop::CancelInDownload,
       .Boxes = {kQuit},
       .Logged = {"readme.txt.Zzip:开始下载."},
       .Stages = "0 1 5",
       .End = TRunEnd::Cancelled,
       .Fetched = {kFirst}},
      {.Name = "PackageEndingUnderTheQuitQuestionWaitsForIt",
       .First = TFakeEnd::Stalled,
       .Stop = TStop::CancelAsPackageEnds,
       .Boxes = {kQuit},
       .Stages = "0 1 5",
       .End = TRunEnd::Cancelled,
       .Fetched = {kFirst},
       .Kept = {kFirst}},
      {.Name = "PackageEndingUnderADeclinedQuitQuestionGoesOnAfterIt",
       .First = TFakeEnd::Stalled,
       .Stop = TStop::CancelAsPackageEnds,
       .Quit = TBoxAnswer::No,
       .Boxes = {kQuit, kHandOver},
       .Logged = handedOverLog,
       .Stages = "0 1 2 3 4 5",
       .End = TRunEnd::UpgraderStarted,
       .Fetched = both,
       .Unpacked = both},
      {.Name = "CloseDuringTheRefusalBox",
       .Modes = kHttp,
       .First = TFakeEnd::Refused,
       .Stop = TStop::CloseInBox,
       .CloseInBox = kRefusedBox,
       .Boxes = {kRefusedBox, kQuit},
       .NotLogged = {"sub\\data.bin.Zzip:开始下载.", "开始解压"},
       .Stages = "0 1 5",
       .Cause = "readme.txt.Zzip: updates.test:443",
       .Fetched = {kFirst}},
      {.Name = "CloseDuringTheConnectionErrorBox",
       .Modes = kTcp,
       .First = TFakeEnd::ConnectionLost,
       .Stop = TStop::CloseInBox,
       .CloseInBox = kTcpLostBox,
       .Boxes = {kTcpLostBox, kQuit},
       .Stages = "0 1 5",
       .Cause = "the connection to the update server ended",
       .Fetched = {kFirst}},
      {.Name = "CloseDuringTheForcedUpgradeQuestion",
       .First = TFakeEnd::HashMismatch,
       .Stop = TStop::CloseInBox,
       .CloseInBox = kForced,
       .Forced = TBoxAnswer::Yes,
       .Boxes = {kForced, kQuit},
       .NotLogged = {"正在启动更新程序"},
       .Stages = "0 1 2 5",
       .Cause = "readme.txt.Zzip: the package's hash differs",
       .Fetched = both,
       .Unpacked = {kSecond}},
      {.Name = "CloseDuringTheHandOverQuestion",
       .Stop = TStop::CloseInBox,
       .CloseInBox = kHandOver,
       .Boxes = {kHandOver, kQuit},
       .NotLogged = {"失败"},
       .Stages = "0 1 2 3 5",
       .Cause = "the run ended before the hand-over",
       .Fetched = both,
       .Unpacked = both},
  };
  return rows;
}

struct TCase {
  const TRow* Row;
  unsigned Mode;
};

void PrintTo(const TCase& c, std::ostream* os) {
  *os << c.Row->Name << (c.Mode == kHttp ? " over HTTP" : " over TCP");
}

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  for (const TRow& row : Rows()) {
    for (const unsigned mode : {kHttp, kTcp}) {
      if ((row.Modes & mode) != 0) cases.push_back({&row, mode});
    }
  }
  return cases;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The installed file of a package, relative to the program directory.
std::string InstalledName(std::string package) {
  std::replace(package.begin(), package.end(), '\\', '/');
  return package.substr(0, package.size() - std::string(".Zzip").size());
}

std::string Shown(const TMessageBox& box) {
  const std::string caption = Utf8(box.Caption);
  return (caption.empty() ? "" : caption + ": ") + Utf8(box.Text);
}

std::string Joined(const std::vector<int>& stages) {
  std::string joined;
  for (const int stage : stages) joined += (joined.empty() ? "" : " ") + std::to_string(stage);
  return joined;
}

// Records stage changes and faults, answers the forced-upgrade question as told, and keeps
// the event loop running while a box is open, as a modal box does: nothing may move the run
// on meanwhile but a close.
class TEngineView : public TRecordingView {
 public:
  explicit TEngineView(const TFakeScript& script) : script_(script) {}

  TBoxAnswer Ask(const TMessageBox& box) override {
    const std::size_t fetches = Fetches();
    const std::size_t stages = Stages.size();
    QCoreApplication::processEvents();
    const TBoxAnswer answer = TRecordingView::Ask(box);
    if (Fetches() != fetches) BoxFaults.push_back("a fetch while \"" + Shown(box) + "\" was open");
    for (std::size_t i = stages; i < Stages.size(); ++i) {
      if (Stages[i] != StageNumber(TStage::Closed)) {
        BoxFaults.push_back("stage " + std::to_string(Stages[i]) + " while \"" + Shown(box) +
                            "\" was open");
      }
    }
    return box.ForcesUpgrade ? Forced : answer;
  }
  void StageChanged(int /*from*/, int to) override { Stages.push_back(to); }
  void RunFault(const std::string& what) override { Faults.push_back(what); }

  TBoxAnswer Forced = TBoxAnswer::No;
  std::vector<int> Stages;
  std::vector<std::string> Faults;
  std::vector<std::string> BoxFaults;

 private:
  std::size_t Fetches() const {
    return script_.Count(TFakeCall::TKind::FetchList) +
           script_.Count(TFakeCall::TKind::FetchPackage);
  }
  const TFakeScript& script_;
};

struct TPackage {
  std::string Name;  // as listed (GBK, ASCII here)
  std::string Content;
  std::string Bytes;  // the zlib stream of Content
  std::string PackageHash;
  std::string FileHash;
};

class EngineTable : public ::testing::TestWithParam<TCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    fs::create_directories(App("DownLoad"));
    const fs::path upgrader = App("Upgrade.exe");
    WriteFile(upgrader,
              "#!/bin/sh\n{ echo \"$*\"; pwd; } > upgrade-started.tmp\n"
              "mv upgrade-started.tmp upgrade-started.txt\n");
    fs::permissions(upgrader, fs::perms::owner_all);
    for (const auto& [name, content] :
         {std::pair<std::string, std::string>{kFirst, "notes\n"}, {kSecond, Noise(5000)}}) {
      const std::string bytes = DeflateBytes(content);
      packages_.push_back({name, content, bytes, Sha256(bytes), Sha256(content)});
    }
  }

  fs::path AppDir() const { return fs::path(dir_.path().toStdString()) / "app"; }
  fs::path App(const std::string& relative) const { return AppDir() / relative; }

  std::string Sha256(const std::string& bytes) const {
    const fs::path scratch = fs::path(dir_.path().toStdString()) / "hashed";
    WriteFile(scratch, bytes);
    return Sha256FileHex(scratch).value_or("");
  }

  std::string HttpList() const {
    std::string list = "[update]\r\n<FileCount>2</FileCount>\r\n";
    for (std::size_t i = 0; i < packages_.size(); ++i) {
      const TPackage& p = packages_[i];
      const std::string n = std::to_string(i + 1);
      const auto field = [&n](const std::string& tag, const std::string& value) {
        return "<" + tag + n + ">" + value + "</" + tag + n + ">";
      };
      list += field("FileName", p.Name) + field("Ver", "1.0") +
              field("Size", std::to_string(p.Bytes.size())) + field("Url", Url(p.Name)) +
              field("PackageHash", p.PackageHash) + field("FileHash", p.FileHash) + "\r\n";
    }
    return list + "[/update]\r\n";
  }

  std::string TcpList() const {
    std::string list;
    for (const TPackage& p : packages_) {
      list += p.Name + "&1.0&" + std::to_string(p.Bytes.size()) + "&" + p.PackageHash + "&" +
              p.FileHash + "#";
    }
    return list;
  }

  static std::string Url(const std::string& name) {
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    return "http://updates.test/Download/" + path;
  }

  const TPackage& Package(const std::string& name) const {
    return *std::find_if(packages_.begin(), packages_.end(),
                         [&name](const TPackage& p) { return p.Name == name; });
  }

  QTemporaryDir dir_;
  std::vector<TPackage> packages_;
};

// A key pair for signed lists; the same every time.
TSecretKey ListKey() {
  TSecretKey key;
  key.KeyId = {'e', 'n', 'g', 'i', 'n', 'e', 't', 't'};
  unsigned char seed[crypto_sign_SEEDBYTES] = {'e', 'n', 'g', 'i', 'n', 'e'};
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  EXPECT_GE(sodium_init(), 0);
  crypto_sign_seed_keypair(publicKey, key.Key.data(), seed);
  return key;
}

std::string Signature(std::string_view message) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  return SignMessage(ListKey(), message, FreshnessComment({now, now, now + 3600}), "engine test");
}

TEST_P(EngineTable, ShowsAndEndsAsTheRowSays) {
  const TRow& row = *GetParam().Row;
  const bool http = GetParam().Mode == kHttp;
  const bool keyed = row.List == TList::Signed || row.List == TList::Unsigned;

  WriteFile(App("Client.ini"),
            Gbk("[在线升级]\r\nDownLoadType=" + std::string(http ? "1" : "2") +
                "\r\nURL=" + (http ? "http://updates.test/" : "updates.test 3800") + "\r\n" +
                (keyed ? "PublicKey=" + PublicKeyLine(PublicHalf(ListKey())) + "\r\n" : "")));

  TFakeScript script;
  const std::string release = http ? HttpList() : TcpList();
  switch (row.List) {
    case TList::Release:
    case TList::Current:
    case TList::Unsigned:
      script.List.Text = release;
      break;
    case TList::Signed:
      script.List.Text = http ? release : release + Signature(release);
      script.List.Signature = http ? Signature(release) : "";
      break;
    case TList::Fails:
      script.List = {.End = TFakeList::TEnd::Failed, .Cause = "HTTP 404 Not Found"};
      break;
    case TList::Stalls:
      script.List.End = TFakeList::TEnd::Stalled;
      break;
    case TList::Text:
      script.List.Text = row.ListText;
      break;
  }
  script.Packages[kFirst] = {row.First, Package(kFirst).Bytes, row.Notice, row.Refusal};
  script.Packages[kSecond] = {row.Second, Package(kSecond).Bytes, row.SecondNotice, row.Refusal};

  if (row.List == TList::Current) {
    for (const TPackage& p : packages_) WriteFile(App(InstalledName(p.Name)), p.Content);
  }
  const std::string& first = Package(kFirst).Bytes;
  std::string partial;
  switch (row.Partial) {
    case TPartial::None:
      break;
    case TPartial::FirstHalf:
      partial = first.substr(0, first.size() / 2);
      break;
    case TPartial::Larger:
      partial = first + "left over";
      break;
    case TPartial::Whole:
      partial = first;
      break;
    case TPartial::WrongWhole:
      partial = std::string(first.size(), 'x');
      break;
  }
  if (row.Partial != TPartial::None) WriteFile(App("DownLoad/readme.txt.Zzip"), partial);

  TEngineView view(script);
  view.Forced = row.Forced;
  TUpdateRun run(view, TRunOptions{.AppDir = AppDir(), .SelfExe = {}, .StageIntervalMs = 10},
                 script.Factory());
  view.Attach(&run);
  bool closeRaised = false;
  if (row.Stop == TStop::CloseInBox) {
    view.OnAsk = [&](const TMessageBox& box) {
      if (!closeRaised && Shown(box).starts_with(row.CloseInBox)) {
        closeRaised = true;
        view.RequestClose();
      }
    };
  }
  if (row.Stop == TStop::CancelAsPackageEnds) {
    view.Answers = {row.Quit};
    view.OnAsk = [&](const TMessageBox& box) {
      if (Shown(box) != kQuit) return;
      script.Release();
      EXPECT_TRUE(RunEventsUntil([&] { return script.Pending() == 0; }));
    };
  }

  ASSERT_TRUE(run.FormCreate({"Sorvantdesk.exe"}));
  run.FormShow();
  const auto asked = [&](TFakeCall::TKind kind) {
    return RunEventsUntil([&] { return script.Count(kind) == 1 && script.Pending() == 0; });
  };
  switch (row.Stop) {
    case TStop::CancelInList:
      ASSERT_TRUE(asked(TFakeCall::TKind::FetchList));
      run.btn2Click();
      break;
    case TStop::CancelInDownload:
    case TStop::CancelAsPackageEnds:
      ASSERT_TRUE(asked(TFakeCall::TKind::FetchPackage));
      run.btn2Click();
      break;
    case TStop::None:
    case TStop::CloseInBox:
      break;
  }
  ASSERT_TRUE(RunEventsUntil([&] { return view.Closed; }));
  // What the transport posted before the close is delivered or dropped: the run must stay
  // as it closed.
  const std::size_t boxes = view.Boxes.size();
  const std::size_t calls = script.Calls.size();
  ASSERT_TRUE(RunEventsUntil([&] { return script.Pending() == 0; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(view.Boxes.size(), boxes);
  EXPECT_EQ(script.Calls.size(), calls);
  EXPECT_EQ(run.Stage(), TStage::Closed);
  EXPECT_TRUE(run.Ended());

  std::vector<std::string> shown;
  for (const TMessageBox& box : view.Boxes) shown.push_back(Shown(box));
  std::vector<std::string> expectedBoxes = row.Boxes;
  for (std::string& box : expectedBoxes) {
    const std::size_t at = box.find("{DownLoad}");
    if (at != std::string::npos) box.replace(at, 10, App("DownLoad").string());
  }
  ASSERT_EQ(shown.size(), expectedBoxes.size()) << ::testing::PrintToString(shown);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_TRUE(shown[i].starts_with(expectedBoxes[i])) << shown[i];
  }

  std::vector<std::string> hints;
  for (const std::string& hint : view.Hints) hints.push_back(Utf8(hint));
  auto from = hints.begin();
  for (const std::string& line : row.Logged) {
    from =
        std::find_if(from, hints.end(), [&](const std::string& h) { return h.starts_with(line); });
    EXPECT_NE(from, hints.end()) << "not logged in order: " << line << "\n"
                                 << ::testing::PrintToString(hints);
    if (from == hints.end()) break;
  }
  for (const std::string& piece : row.NotLogged) {
    for (const std::string& hint : hints) EXPECT_EQ(hint.find(piece), std::string::npos) << hint;
  }

  EXPECT_EQ(Joined(view.Stages), row.Stages);
  EXPECT_TRUE(view.Faults.empty()) << ::testing::PrintToString(view.Faults);
  EXPECT_TRUE(view.BoxFaults.empty()) << ::testing::PrintToString(view.BoxFaults);
  const TRunOutcome outcome = run.Outcome();
  EXPECT_EQ(outcome.End, row.End) << outcome.Cause.Text();
  EXPECT_NE(outcome.Cause.Text().find(row.Cause), std::string::npos) << outcome.Cause.Text();

  // The transport was made for the mode, asked as listed, and stopped with the run.
  ASSERT_TRUE(script.Config);
  EXPECT_EQ(KindOf(*script.Config), http ? TTransportKind::Http : TTransportKind::Tcp);
  if (http) {
    EXPECT_EQ(std::get<THttpRoute>(script.Config->Route).ListUrl,
              "http://updates.test/Download/update.txt");
  } else {
    EXPECT_EQ(std::get<TTcpRoute>(script.Config->Route).Addr, "updates.test");
    EXPECT_EQ(std::get<TTcpRoute>(script.Config->Route).Port, "3800");
  }
  ASSERT_FALSE(script.Calls.empty());
  EXPECT_EQ(script.Calls[0].Kind, TFakeCall::TKind::FetchList);
  EXPECT_EQ(script.Calls[0].WithSignature, keyed);
  EXPECT_EQ(script.FetchedNames(), row.Fetched);
  const auto stop = std::find_if(script.Calls.begin(), script.Calls.end(), [](const TFakeCall& c) {
    return c.Kind == TFakeCall::TKind::Stop;
  });
  ASSERT_NE(stop, script.Calls.end());
  EXPECT_TRUE(std::all_of(stop, script.Calls.end(), [](const TFakeCall& c) {
    return c.Kind == TFakeCall::TKind::Stop;
  })) << "asked for more after Stop()";
  for (const TFakeCall& call : script.Calls) {
    if (call.Kind != TFakeCall::TKind::FetchPackage) continue;
    const TPackage& p = Package(call.Fetch.FileName);
    EXPECT_EQ(call.Fetch.Target, App("DownLoad/" + InstalledName(p.Name) + ".Zzip"));
    EXPECT_EQ(call.Fetch.ListedSize, static_cast<std::int64_t>(p.Bytes.size()));
    EXPECT_EQ(call.Fetch.Url, http ? Url(p.Name) : "");
  }
  if (row.First == TFakeEnd::Resumed) {
    ASSERT_FALSE(view.Transfers.empty());
    EXPECT_EQ(view.Transfers[0].Bytes,
              static_cast<std::int64_t>(first.size() - (row.Notice ? 0 : partial.size())));
  }

  for (const TPackage& p : packages_) {
    SCOPED_TRACE(p.Name);
    const bool unpacked =
        std::find(row.Unpacked.begin(), row.Unpacked.end(), p.Name) != row.Unpacked.end();
    const bool kept = std::find(row.Kept.begin(), row.Kept.end(), p.Name) != row.Kept.end();
    const fs::path output = App("DownLoad/" + InstalledName(p.Name));
    EXPECT_EQ(fs::exists(output), unpacked);
    if (unpacked) {
      EXPECT_EQ(ReadFile(output), p.Content);
    }
    EXPECT_EQ(fs::exists(fs::path(output) += ".Zzip"), kept);
  }
  if (row.End == TRunEnd::UpgraderStarted) {
    ASSERT_TRUE(RunEventsUntil([&] { return fs::exists(App("upgrade-started.txt")); }));
    EXPECT_EQ(ReadFile(App("upgrade-started.txt")),
              "Sorvantdesk.exe\n" + fs::canonical(AppDir()).string() + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase>& test) {
                           return std::string(test.param.Row->Name) +
                                  (test.param.Mode == kHttp ? "Http" : "Tcp");
                         });

TEST(StageTable, AllowsEachStageItsNextAndAnyOpenStageTheClose) {
  constexpr auto kBeyond = static_cast<TStage>(6);
  const struct {
    TStage From, To;
    bool Allowed;
  } cases[] = {
      {TStage::List, TStage::List, true},       {TStage::List, TStage::Download, true},
      {TStage::Download, TStage::Unpack, true}, {TStage::Unpack, TStage::Confirm, true},
      {TStage::Confirm, TStage::Launch, true},  {TStage::List, TStage::Closed, true},
      {TStage::Download, TStage::Closed, true}, {TStage::Confirm, TStage::Closed, true},
      {TStage::Launch, TStage::Closed, true},   {TStage::Download, TStage::Download, false},
      {TStage::List, TStage::Unpack, false},    {TStage::Unpack, TStage::Download, false},
      {TStage::Launch, TStage::List, false},    {TStage::Closed, TStage::Closed, false},
      {TStage::Closed, TStage::List, false},    {TStage::Launch, kBeyond, false},
      {kBeyond, TStage::Closed, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TStageTable::Allowed(c.From, c.To), c.Allowed)
        << static_cast<int>(c.From) << " -> " << static_cast<int>(c.To);
  }
  EXPECT_EQ(TStageTable::Fault(TStage::Unpack, TStage::Download, "Here"),
            "stage fault: 2 -> 1 refused in Here");
}

}  // namespace
}  // namespace pellucid::test
