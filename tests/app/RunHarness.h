#pragma once
// A run on a program directory "prog" inside a temporary directory (the rest of which is
// "outside"), with the fields start-up would set.
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "app/UpdateRun.h"
#include "tests/support/RecordingView.h"
#include "tests/support/RunProbe.h"

namespace pellucid::test {

class TRunHarness {
 public:
  explicit TRunHarness(int downLoadType = 1, std::uint8_t stage = kStageList)
      : outside_(dir_.path().toStdString()),
        root_(outside_ / "prog"),
        run(view, TRunOptions{root_, {}, 50}, {}) {
    view.Attach(&run);
    TRunProbe(run).FClientExe() = "Sorvantdesk.exe";
    TRunProbe(run).FDownLoadType() = downLoadType;
    std::filesystem::create_directories(root_ / "DownLoad");
    TRunProbe(run).WalkToStage(stage);
  }

  const std::filesystem::path& Root() const { return root_; }
  const std::filesystem::path& Outside() const { return outside_; }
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
  // Every file and directory of the temporary directory, inside and outside the program
  // directory, with the contents of the files.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outside_)) {
      const std::string name = entry.path().lexically_relative(outside_).string();
      if (entry.is_directory()) {
        files[name + "/"] = {};
      } else {
        std::ifstream in(entry.path(), std::ios::binary);
        files[name] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      }
    }
    return files;
  }

 private:
  QTemporaryDir dir_;
  std::filesystem::path outside_;
  std::filesystem::path root_;

 public:
  TRecordingView view;
  TUpdateRun run;
};

}  // namespace pellucid::test
