#pragma once
// A run on a temporary program directory, with the fields start-up would set.
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/UpdateRun.h"
#include "tests/support/RecordingView.h"

namespace pellucid::test {

class TRunHarness {
 public:
  explicit TRunHarness(int downLoadType = 1)
      : root_(dir_.path().toStdString()), run(view, TRunOptions{root_, {}, 50}) {
    view.Attach(&run);
    run.FAppPath = (root_ / "").string();
    run.FClientExe = "Sorvantdesk.exe";
    run.FDownLoadType = downLoadType;
    run.FUpdateList.emplace();
    std::filesystem::create_directory(root_ / "DownLoad");
  }

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Path(const std::string& relative) const { return root_ / relative; }

  void Write(const std::string& relative, std::string_view content) const {
    std::filesystem::create_directories(Path(relative).parent_path());
    std::ofstream(Path(relative), std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void Copy(const std::filesystem::path& source, const std::string& relative) const {
    std::filesystem::create_directories(Path(relative).parent_path());
    std::filesystem::copy_file(source, Path(relative),
                               std::filesystem::copy_options::overwrite_existing);
  }
  bool Exists(const std::string& relative) const { return std::filesystem::exists(Path(relative)); }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  QTemporaryDir dir_;
  std::filesystem::path root_;

 public:
  TRecordingView view;
  TUpdateRun run;
};

}  // namespace pellucid::test
