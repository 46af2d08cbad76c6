// Whole runs from an old installation to a release published with patches from it, over both
// transports (nginx for HTTP, pellucidsync-server for TCP): a patch that fits makes the file,
// and every way a patch can fail still ends with the released file, from its package.
#include <gtest/gtest.h>

#include <QProcess>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/UpdateRun.h"
#include "patch/Patch.h"
#include "protocol/PatchTags.h"
#include "sign/Minisign.h"
#include "sign/Sha256.h"
#include "tests/http/RunFixture.h"
#include "tests/sign/ServerChild.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/IniFile.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

constexpr int kHttp = 1;
constexpr int kTcp = 2;

std::string TransportName(const ::testing::TestParamInfo<int>& param) {
  return param.param == kHttp ? "Http" : "Tcp";
}

// A rebuilt binary: the old bytes with a few changed here and there.
std::string Rebuilt(std::string bytes, unsigned seed) {
  for (std::size_t at = seed * 97 % 500; at < bytes.size(); at += 20011) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  }
  return bytes;
}

std::vector<fs::path> FilesNamed(const fs::path& dir, const std::string& piece) {
  std::vector<fs::path> found;
  for (const fs::path& file : WrittenFiles(dir)) {
    if (file.filename().string().find(piece) != std::string::npos) found.push_back(file);
  }
  return found;
}

// One published release with patches from an old one, an old installation, and a server of
// the transport under test. The old release doubles as the installation's files.
class PatchRunBase : public ::testing::TestWithParam<int> {
 public:
  PatchRunBase()
      : f_(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
               .substr(0, 24) +
           (GetParam() == kHttp ? "-http" : "-tcp")) {}

  fs::path Old() const { return f_.Scratch("old"); }
  fs::path Served(const std::string& name) const { return f_.Served() / "Download" / name; }
  fs::path App(const std::string& name) const { return f_.AppDir() / name; }
  // The served patch of a file from its old version.
  fs::path ServedPatch(const std::string& name) const {
    return Served(PatchFileName(name + ".Zzip", Sha256Hex(ReadFile(Old() / name))));
  }
  fs::path LocalPatch(const std::string& name) const {
    return App("DownLoad/" + PatchFileName(name + ".Zzip", Sha256Hex(ReadFile(Old() / name))));
  }

  // Publishes Release() with patches from Old() and serves it; moreArgs go to the publisher.
  void PublishAndServe(const QStringList& moreArgs = {}) {
    f_.ServeOnly();
    ASSERT_EQ(
        QProcess::execute(PELLUCIDSYNC_PUBLISH,
                          QStringList{QString::fromStdString(f_.Release().string()),
                                      QString::fromStdString(f_.Served().string()), "--base-url",
                                      QString::fromStdString(f_.Nginx().BaseUrl()), "--previous",
                                      QString::fromStdString(Old().string())}
                              << moreArgs),
        0);
    if (GetParam() == kTcp) server_ = std::make_unique<TServer>(f_.Served());
  }
  // The old installation and a Client.ini for the transport.
  void InstallOld() {
    fs::remove_all(App("DownLoad"));
    fs::create_directories(App("DownLoad"));
    for (const fs::path& file : WrittenFiles(Old())) {
      WriteFile(App(fs::relative(file, Old()).string()), ReadFile(file));
    }
    f_.InstallClient();
    if (GetParam() == kTcp) {
      WriteIni("DownLoadType", "2");
      WriteIni("URL", "127.0.0.1 " + std::to_string(server_->Port()));
    }
  }
  void WriteIni(const std::string& key, const std::string& value) {
    TIniFile::WriteString(App("Client.ini"), Gbk("在线升级"), key, value);
  }
  void Run() {
    run_.reset();
    run_ = std::make_unique<TWholeRun>(f_.AppDir());
    ASSERT_TRUE(run_->Run());
  }
  bool Logged(const std::string& utf8) const { return run_->Logged(utf8); }

  TRunFixture f_;
  std::unique_ptr<TServer> server_;
  std::unique_ptr<TWholeRun> run_;
};

class PatchRun : public PatchRunBase {
 public:
  void SetUp() override {
    const std::string app = RandomBytes(256 * 1024, 11);
    const std::string data = RandomBytes(64 * 1024, 12);
    WriteFile(Old() / "app.bin", app);
    WriteFile(Old() / "lib" / "data.bin", data);
    WriteFile(Old() / "same.txt", "same");
    WriteFile(f_.Release() / "app.bin", Rebuilt(app, 1));
    WriteFile(f_.Release() / "lib" / "data.bin", Rebuilt(data, 2));
    WriteFile(f_.Release() / "same.txt", "same");
    PublishAndServe();
    for (const fs::path& file : WrittenFiles(f_.Served() / "Download")) {
      pristine_.emplace_back(file, ReadFile(file));
    }
  }
  // The served folder as published.
  void RestoreServed() {
    for (const fs::path& file : WrittenFiles(f_.Served() / "Download")) fs::remove(file);
    for (const auto& [file, bytes] : pristine_) WriteFile(file, bytes);
  }
  // Serves patch in place of app.bin's and lists it with its own size and hash.
  void ServeOtherPatch(const std::string& patch) {
    const std::string published = ReadFile(ServedPatch("app.bin"));
    std::string list = ReadFile(Served("update.txt"));
    const std::string from = std::to_string(published.size()) + " " + Sha256Hex(published);
    const std::size_t at = list.find(from);
    ASSERT_NE(at, std::string::npos);
    list.replace(at, from.size(), std::to_string(patch.size()) + " " + Sha256Hex(patch));
    WriteFile(Served("update.txt"), list);
    WriteFile(ServedPatch("app.bin"), patch);
  }

  std::vector<std::pair<fs::path, std::string>> pristine_;
};

// Every row ends with the released files in DownLoad/ and nothing of the patches left there.
TEST_P(PatchRun, PatchesApplyAndEveryFailureFallsBackToThePackage) {
  struct TCase {
    const char* name;
    std::function<void(PatchRun&)> change;
    const char* logged;  // the line that says what became of app.bin's patch
    bool patched;
  };
  const TCase cases[] = {
      {"patch applies", [](PatchRun&) {}, "app.bin.Zzip: patch applied", true},
      {"no patch on the server", [](PatchRun& t) { fs::remove(t.ServedPatch("app.bin")); },
       "app.bin.Zzip: the ", false},
      {"patch damaged on the way",
       [](PatchRun& t) {
         std::string patch = ReadFile(t.ServedPatch("app.bin"));
         patch[patch.size() / 2] ^= 1;
         WriteFile(t.ServedPatch("app.bin"), patch);
       },
       "app.bin.Zzip: the patch's hash differs from the list's", false},
      {"patch the reader refuses", [](PatchRun& t) { t.ServeOtherPatch(RandomBytes(3000, 5)); },
       "app.bin.Zzip: the patch was refused", false},
      {"patch that gives another file",
       [](PatchRun& t) {
         t.ServeOtherPatch(MakePatch(ReadFile(t.Old() / "app.bin"), RandomBytes(1000, 6)));
       },
       "app.bin.Zzip: the patched file's hash differs from the list's", false},
      {"installed file matches no base",
       [](PatchRun& t) { WriteFile(t.App("app.bin"), "changed by hand"); },
       "app.bin.Zzip: the installed file is the base of no listed patch", false},
      // A run killed during the patch's transfer leaves its first part: resumed over HTTP.
      {"run stopped during the patch's transfer",
       [](PatchRun& t) {
         const std::string patch = ReadFile(t.ServedPatch("app.bin"));
         WriteFile(t.LocalPatch("app.bin"), patch.substr(0, patch.size() / 2));
       },
       "app.bin.Zzip: patch applied", true},
      // What a run killed while applying leaves: the whole patch and a part of the new file.
      {"run stopped while applying",
       [](PatchRun& t) {
         WriteFile(t.LocalPatch("app.bin"), ReadFile(t.ServedPatch("app.bin")));
         WriteFile(t.App("DownLoad/" + std::string(kAtomicTempPrefix) + "app.bin.k1"),
                   ReadFile(t.f_.Release() / "app.bin").substr(0, 1000));
       },
       "app.bin.Zzip: patch applied, 0 bytes fetched", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreServed();
    InstallOld();
    c.change(*this);
    const std::size_t accessBefore = GetParam() == kHttp ? f_.Nginx().AccessLog().size() : 0;
    Run();
    EXPECT_TRUE(run_->run->Outcome().End == TRunEnd::UpgraderStarted);
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_EQ(Logged("app.bin.Zzip: package fetched"), !c.patched);
    EXPECT_EQ(ReadFile(App("DownLoad/app.bin")), ReadFile(f_.Release() / "app.bin"));
    EXPECT_TRUE(Logged("lib\\data.bin.Zzip: patch applied"));
    EXPECT_EQ(ReadFile(App("DownLoad/lib/data.bin")), ReadFile(f_.Release() / "lib/data.bin"));
    EXPECT_FALSE(fs::exists(App("DownLoad/same.txt")));
    EXPECT_TRUE(FilesNamed(App("DownLoad"), ".patch").empty());
    EXPECT_TRUE(FilesNamed(App("DownLoad"), std::string(kAtomicTempPrefix)).empty());
    EXPECT_TRUE(FilesNamed(App("DownLoad"), ".Zzip").empty());
    // The installed files are only read.
    EXPECT_EQ(ReadFile(App("lib/data.bin")), ReadFile(Old() / "lib/data.bin"));
    EXPECT_TRUE(Logged("bytes against"));
    if (GetParam() == kHttp) {
      const std::string access = f_.Nginx().AccessLog().substr(accessBefore);
      EXPECT_EQ(access.find("/Download/app.bin.Zzip ") != std::string::npos, !c.patched);
      EXPECT_EQ(access.find("/Download/lib/data.bin.Zzip "), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, PatchRun, ::testing::Values(kHttp, kTcp), TransportName);

// A signed release of 500 small files, each a rebuilt version of the installed one: over TCP
// its list is far beyond the list reply, so the client fetches update.txt and its signature.
class ManyFilesRun : public PatchRunBase {};

TEST_P(ManyFilesRun, SignedReleaseWithPatchesUpdatesEveryFile) {
  constexpr int kFiles = 500;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string old = RandomBytes(4096, static_cast<unsigned>(100 + i));
    WriteFile(Old() / name, old);
    WriteFile(f_.Release() / name, Rebuilt(old, static_cast<unsigned>(i)));
  }
  const fs::path key = f_.Scratch("list.key");
  fs::create_directories(key.parent_path());
  ASSERT_EQ(std::system((std::string(MINISIGN_EXECUTABLE) + " -G -W -p '" + key.string() +
                         ".pub' -s '" + key.string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  PublishAndServe({"--sign-key", QString::fromStdString(key.string())});
  InstallOld();
  const TSecretKey secret = ReadSecretKey(ReadFile(key), [] { return std::string(); });
  WriteIni("PublicKey", PublicKeyLine(PublicHalf(secret)));
  Run();
  EXPECT_TRUE(run_->run->Outcome().End == TRunEnd::UpgraderStarted);
  int patched = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    EXPECT_EQ(ReadFile(App("DownLoad/" + name)), ReadFile(f_.Release() / name)) << name;
    patched += Logged(name + ".Zzip: patch applied") ? 1 : 0;
  }
  EXPECT_EQ(patched, kFiles);
  EXPECT_TRUE(FilesNamed(App("DownLoad"), ".Zzip").empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, ManyFilesRun, ::testing::Values(kHttp, kTcp), TransportName);

// A release of Windows executables (PE32+ and PE32, no version resource, as mingw builds them)
// and an ELF library, each rebuilt from the installed version: every file is made by its
// executable patch, byte for byte, and a patch the reader refuses falls back to the package.
class ExecutablesRun : public PatchRunBase {
 public:
  void SetUp() override {
    const fs::path programs = PATCH_PROGRAMS_DIR;
    for (const auto& [name, form] : kFiles) {
      WriteFile(Old() / name, ReadFile(programs / ("program-1." + form)));
      WriteFile(f_.Release() / name, ReadFile(programs / ("program-2." + form)));
    }
    PublishAndServe();
  }
  // The kind of executable the served patch of name was made for (0: plain bytes).
  int PatchKind(const std::string& name) const {
    constexpr std::size_t kKindAt = 92;
    const std::string patch = ReadFile(ServedPatch(name));
    return patch.size() > kKindAt ? static_cast<unsigned char>(patch[kKindAt]) : -1;
  }

  inline static const std::vector<std::pair<std::string, std::string>> kFiles = {
      {"Sorvantdesk.exe", "pe64"}, {"quote32.dll", "pe32"}, {"libfeed.so", "elf"}};
};

TEST_P(ExecutablesRun, EachFileIsMadeByItsPatchOrElseItsPackage) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the library's patch refused" : "every patch applies");
    InstallOld();
    if (refused) {
      // Bytes that hash as listed but that no patch reader takes: a damaged publication.
      std::string patch = ReadFile(ServedPatch("quote32.dll"));
      patch[8] = 9;  // a format version no reader knows
      std::string list = ReadFile(Served("update.txt"));
      const std::string listed = Sha256Hex(ReadFile(ServedPatch("quote32.dll")));
      list.replace(list.find(listed), listed.size(), Sha256Hex(patch));
      WriteFile(Served("update.txt"), list);
      WriteFile(ServedPatch("quote32.dll"), patch);
    }
    Run();
    EXPECT_TRUE(run_->run->Outcome().End == TRunEnd::UpgraderStarted)
        << run_->run->Outcome().Cause.Text();
    for (const auto& [name, form] : kFiles) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ReadFile(App("DownLoad/" + name)), ReadFile(f_.Release() / name));
      const bool fallsBack = refused && name == "quote32.dll";
      EXPECT_EQ(Logged(name + ".Zzip: patch applied"), !fallsBack);
      EXPECT_EQ(Logged(name + ".Zzip: package fetched"), fallsBack);
    }
    EXPECT_TRUE(FilesNamed(App("DownLoad"), ".patch").empty());
  }
  // PE32+, PE32 and ELF each got the patch that knows its code.
  EXPECT_EQ(PatchKind("Sorvantdesk.exe"), 2);
  EXPECT_EQ(PatchKind("libfeed.so"), 3);
}

INSTANTIATE_TEST_SUITE_P(Transports, ExecutablesRun, ::testing::Values(kHttp, kTcp), TransportName);

}  // namespace
}  // namespace pellucid::test
