#pragma once
// A sample release published with pellucidsync-publish and served by a private nginx, and an
// old installation of the client beside it, for whole update runs.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "tests/http/Nginx.h"
#include "tests/support/RecordingView.h"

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
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path Release() const { return dir_ / "release"; }
  std::filesystem::path Served() const { return dir_ / "served"; }
  std::filesystem::path AppDir() const { return dir_ / "app"; }

  // Serves Served() as it is.
  void ServeOnly(const std::string& limitRate = "0") {
    nginx_ = std::make_unique<TNginx>(Served(), dir_ / "nginx", limitRate);
  }
  // Publishes Release() into Served() and serves it; false when publishing failed.
  bool PublishAndServe(const std::string& limitRate = "0") {
    ServeOnly(limitRate);
    const int rc = QProcess::execute(
        PELLUCIDSYNC_PUBLISH,
        {QString::fromStdString(Release().string()), QString::fromStdString(Served().string()),
         "--base-url", QString::fromStdString(nginx_->BaseUrl())});
    return rc == 0;
  }
  TNginx& Nginx() { return *nginx_; }

  // Client.ini in mode 1 with the server's URL, and an Upgrade.exe that records how it was
  // started.
  void InstallClient() {
    WriteFile(AppDir() / "Client.ini",
              Gbk("[在线升级]\r\nDownLoadType=1\r\nURL=") + nginx_->BaseUrl() + "\r\n");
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

}  // namespace pellucid::test
