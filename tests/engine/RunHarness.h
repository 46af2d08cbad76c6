#pragma once
// A run on a program directory "prog" inside a temporary directory (the rest of which is
// "outside"), started as the client starts it: Client.ini first, then FormCreate with the
// client's name. A still run has no transport and moves only by the steps a test calls; a
// scripted one is moved by its stage clock, its transport serving the listed entries from
// script.
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ListStage.h"
#include "engine/Planning.h"
#include "engine/UpdateRun.h"
#include "tests/support/FakeTransport.h"
#include "tests/support/RecordingView.h"

namespace pellucid::test {

// One entry of an update list as the server writes it (GBK).
struct TListed {
  std::string FileName;
  std::string Ver = "1.0";
  std::string Size = "0";
  std::string Url = "";
};

// The list file of mode 1.
// tags: the list's own tags besides the count.
inline std::string HttpListText(const std::vector<TListed>& entries, const std::string& tags = {}) {
  std::string text =
      "[update]\r\n<FileCount>" + std::to_string(entries.size()) + "</FileCount>\r\n" + tags;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const auto field = [&n](const std::string& tag, const std::string& value) {
      return "<" + tag + n + ">" + value + "</" + tag + n + ">";
    };
    const TListed& e = entries[i];
    text += field("FileName", e.FileName) + field("Ver", e.Ver) + field("Size", e.Size) +
            field("Url", e.Url) + "\r\n";
  }
  return text + "[/update]\r\n";
}

// The list text of modes 2 and 3.
inline std::string TcpListText(const std::vector<TListed>& entries) {
  std::string text;
  for (const TListed& e : entries) text += e.FileName + "&" + e.Ver + "&" + e.Size + "#";
  return text;
}

class TRunHarness {
 public:
  static constexpr const char* kClient = "Sorvantdesk.exe";
  enum class TDrive { Still, Scripted };

  explicit TRunHarness(TDrive drive = TDrive::Still, TBusyPolicy busy = {})
      : outside_(dir_.path().toStdString()),
        root_(outside_ / "prog"),
        run(view, Options(root_, busy),
            drive == TDrive::Scripted ? script.Factory() : TTransportFactory{}) {
    view.Attach(&run);
    std::filesystem::create_directories(root_ / "DownLoad");
  }

  static TRunOptions Options(const std::filesystem::path& root, const TBusyPolicy& busy) {
    TRunOptions options;
    options.AppDir = root;
    options.StageIntervalMs = 10;
    options.Busy = busy;
    return options;
  }

  const std::filesystem::path& Root() const { return root_; }
  const std::filesystem::path& Outside() const { return outside_; }
  std::filesystem::path Path(const std::string& relative) const { return root_ / relative; }

  // Lists an entry as given.
  void List(TListed entry) { listed_.push_back(std::move(entry)); }
  // Lists a package that already waits complete in the download directory.
  void Waiting(const std::string& fileName, std::string_view bytes) {
    Write(InDownloadDirectory(fileName), bytes);
    List({.FileName = fileName, .Size = std::to_string(bytes.size())});
  }
  // Lists a package that the server holds, and scripts how its fetch ends.
  void Served(const std::string& fileName, const TFakePackage& package) {
    script.Packages[fileName] = package;
    std::string path = fileName;
    std::replace(path.begin(), path.end(), '\\', '/');
    List({.FileName = fileName,
          .Size = std::to_string(package.Bytes.size()),
          .Url = "http://updates.test/Download/" + path});
  }

  // Writes Client.ini for Mode and HelpVersion and serves the listed entries, then starts the
  // run as the client does.
  bool Start(const std::string& clientExe = kClient) {
    const bool http = Mode == 1;
    Write("Client.ini",
          Gbk("[在线升级]\r\nDownLoadType=" + std::to_string(Mode) + "\r\nURL=" +
              (http ? "http://updates.test/" : "updates.test 3800") + "\r\n" + IniLines +
              (HelpVersion.empty() ? "" : "[ChmVersion]\r\nHelp=" + HelpVersion + "\r\n")));
    script.List.Text = http ? HttpListText(listed_, ListTags) : TcpListText(listed_);
    return run.FormCreate({clientExe});
  }
  // Processes events until the run closes or nothing is left to move it on.
  bool Finish() {
    return RunEventsUntil([this] { return view.Closed || run.Ended(); });
  }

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

  // Client.ini's DownLoadType, and its help version (none when empty).
  int Mode = 1;
  std::string HelpVersion;
  std::string ListTags;  // the HTTP list's own tags besides the count
  std::string IniLines;  // further lines of Client.ini's section

 private:
  static std::string InDownloadDirectory(std::string fileName) {
    std::replace(fileName.begin(), fileName.end(), '\\', '/');
    return "DownLoad/" + fileName;
  }

  QTemporaryDir dir_;
  std::filesystem::path outside_;
  std::filesystem::path root_;
  std::vector<TListed> listed_;

 public:
  TFakeScript script;
  TRecordingView view;
  TUpdateRun run;
};

}  // namespace pellucid::test
