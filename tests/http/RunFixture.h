#pragma once
// A sample release published with pellucidsync-publish and served by a private nginx, and an
// old installation of the client beside it, for whole update runs.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/UpdateRun.h"
#include "tests/http/Nginx.h"
#include "tests/http/TestPki.h"
#include "tests/support/RecordingView.h"
#include "toolkit/InstallationLock.h"
#include "wiring/TransportChoice.h"

namespace pellucid::test {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// The files below dir, folders and the installation's lock file left out.
inline std::vector<std::filesystem::path> WrittenFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename() != TInstallationLock::kFileName) {
      files.push_back(entry.path());
    }
  }
  return files;
}

class TRunFixture {
 public:
  explicit TRunFixture(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() /
             ("pellucid-run-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(AppDir() / "DownLoad");
  }
  ~TRunFixture() {
    nginx_.reset();
    // An upgrader the run started may still be writing its record: a removal that meets a
    // file renamed under it is tried again.
    std::error_code ec;
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::filesystem::remove_all(dir_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path Release() const { return dir_ / "release"; }
  std::filesystem::path Served() const { return dir_ / "served"; }
  std::filesystem::path AppDir() const { return dir_ / "app"; }
  // A folder of the run's own for further servers and their files.
  std::filesystem::path Scratch(const std::string& name) const { return dir_ / name; }

  // Serves Served() as it is.
  void ServeOnly(const std::string& limitRate = "0", std::optional<TNginxTls> tls = std::nullopt) {
    nginx_ = std::make_unique<TNginx>(Served(), dir_ / "nginx", limitRate, std::move(tls));
  }
  // Publishes Release() into Served() and serves it; false when publishing failed.
  bool PublishAndServe(const std::string& limitRate = "0",
                       std::optional<TNginxTls> tls = std::nullopt, const QStringList& more = {}) {
    ServeOnly(limitRate, std::move(tls));
    return Publish(nginx_->BaseUrl(), more);
  }
  // Publishes Release() into Served() for packages at baseUrl, with more of the publisher's
  // options; false when that failed.
  bool Publish(const std::string& baseUrl, const QStringList& more = {}) {
    const int rc = QProcess::execute(
        PELLUCIDSYNC_PUBLISH, QStringList{QString::fromStdString(Release().string()),
                                          QString::fromStdString(Served().string()), "--base-url",
                                          QString::fromStdString(baseUrl)} +
                                  more);
    return rc == 0;
  }
  TNginx& Nginx() { return *nginx_; }

  // Client.ini in mode 1 with the server's URL and any further lines of its section, and an
  // Upgrade.exe that records how it was started.
  void InstallClient(const std::string& moreLines = "") {
    WriteFile(AppDir() / "Client.ini",
              Gbk("[在线升级]\r\nDownLoadType=1\r\nURL=") + nginx_->BaseUrl() + "\r\n" + moreLines);
    const std::filesystem::path upgrader = AppDir() / "Upgrade.exe";
    WriteFile(upgrader,
              "#!/bin/sh\n{ echo \"$*\"; pwd; } > upgrade-started.tmp\n"
              "mv upgrade-started.tmp upgrade-started.txt\n");
    std::filesystem::permissions(upgrader, std::filesystem::perms::owner_all);
  }
  std::string UpgraderRecord() const { return ReadFile(AppDir() / "upgrade-started.txt"); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<TNginx> nginx_;
};

// The Client.ini line that names the test CA's file as on Windows: relative to the program
// directory, with a backslash, in other letters than on disk. TrustTestCa puts the file there.
inline const std::string kCaFileLine = "CAFile=Certs\\Test-CA.pem\r\n";
inline void TrustTestCa(const TRunFixture& f, const TTestPki& pki) {
  std::filesystem::create_directories(f.AppDir() / "certs");
  std::filesystem::copy_file(pki.CaCertificate(), f.AppDir() / "certs" / "test-ca.pem");
}

// Runs the update in-process until it closes; answers every question with Yes / OK.
struct TWholeRun {
  explicit TWholeRun(const std::filesystem::path& appDir) {
    TRunOptions options;
    options.AppDir = appDir;
    options.StageIntervalMs = 50;
    options.HeaderTimeoutMs = 5000;
    options.BodyStallTimeoutMs = 5000;
    run = std::make_unique<TUpdateRun>(view, options, MakeTransport);
    view.Attach(run.get());
  }
  bool Run() {
    if (!run->FormCreate({"Sorvantdesk.exe"})) return false;
    run->FormShow();
    return RunEventsUntil([&] { return view.Closed || run->Ended(); }, 60000);
  }
  bool Logged(const std::string& utf8) const {
    for (const std::string& hint : view.Hints) {
      if (Utf8(hint).find(utf8) != std::string::npos) return true;
    }
    return false;
  }

  TRecordingView view;
  std::unique_ptr<TUpdateRun> run;
};

}  // namespace pellucid::test
