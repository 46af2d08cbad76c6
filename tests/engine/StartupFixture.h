#pragma once
// A run created on a temporary program directory whose Client.ini the test writes.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/UpdateRun.h"
#include "tests/support/RecordingView.h"
#include "wiring/TransportChoice.h"

namespace pellucid::test {

class StartupFixture : public ::testing::Test {
 protected:
  // Long enough that no stage tick runs during a test.
  static constexpr int kNoTickMs = 3600 * 1000;

  std::filesystem::path Dir() const { return dir_.path().toStdString(); }

  void WriteFile(const std::string& name, std::string_view bytes) const {
    std::ofstream(Dir() / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Client.ini with the given lines (UTF-8 here, GBK on disk) under [在线升级].
  void WriteOnlineSection(const std::string& utf8Lines) const {
    WriteFile("Client.ini", Gbk("[在线升级]\r\n" + utf8Lines));
  }

  TUpdateRun& NewRun(std::filesystem::path appDir = {}) {
    run_ = std::make_unique<TUpdateRun>(
        view_, TRunOptions{appDir.empty() ? Dir() : appDir, {}, kNoTickMs}, MakeTransport);
    view_.Attach(run_.get());
    return *run_;
  }
  // A run after FormCreate with the client's usual argument.
  TUpdateRun& Started(std::vector<std::string> args = {"Sorvantdesk.exe"}) {
    TUpdateRun& run = NewRun();
    created_ = run.FormCreate(args);
    return run;
  }

  QTemporaryDir dir_;
  TRecordingView view_;
  std::unique_ptr<TUpdateRun> run_;
  bool created_ = false;
};

}  // namespace pellucid::test
