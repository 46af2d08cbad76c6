#pragma once
// What every stage of a run shares: the installation (its program directory, the names in
// it, Client.ini), the client's name and the list's entries. Stages keep the rest.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/ClientConfig.h"
#include "engine/TUpdate.h"
#include "engine/UpdateView.h"
#include "sign/PackageChecks.h"
#include "toolkit/NameIndex.h"

namespace pellucid {

// Where a package from the list or the server goes: the download directory + its name.
struct TPackageFile {
  enum class TState {
    Ready,         // Directory exists
    NotContained,  // the name leads outside the program directory; Directory is the
                   // download directory
    NoDirectory,   // Directory could not be created
  };
  TState State = TState::Ready;
  std::filesystem::path Path;
  std::filesystem::path Directory;
};

class TRunState {
 public:
  TRunState(TUpdateView& view, std::filesystem::path appDir);

  TUpdateView& View() { return view_; }
  const std::filesystem::path& AppDir() const { return appDir_; }

  // The native path of a GBK name relative to the program directory (case-insensitive).
  std::filesystem::path FsPath(const std::string& relativeName) const;
  std::filesystem::path DownloadDirPath() const;
  // The package's path, with the directory that holds it created.
  TPackageFile PlacePackage(const std::string& fileName) const;

  void AddHint(const std::string& Text) { view_.AddHint(Text); }
  // Paths are GBK names relative to the program directory.
  bool CopyIfAbsent(const std::string& Source, const std::string& Dest);
  // Copies Source over Dest through a temporary file: Dest stays the old file until the whole
  // new one replaces it.
  void CopyOver(const std::string& Source, const std::string& Dest);
  // The writer of Client.ini's keys.
  TClientConfigWriter Writer() const { return TClientConfigWriter(FsPath("Client.ini")); }

  // The SHA-256 of an installed file, read once per run.
  std::optional<std::string> InstalledHash(const std::filesystem::path& path);
  void ForgetInstalledHash(const std::filesystem::path& path) { installedHashes_.erase(path); }
  // True when the list gives the installed file's hash and target has it.
  bool InstalledFileMatches(const TUpdate& E, const std::filesystem::path& target);
  // True when the list gives no package hash or the package has it; otherwise the package is
  // deleted and logged.
  bool PackageMatches(const TUpdate& E, const std::filesystem::path& package);
  void RejectPackage(const TUpdate& E, const std::filesystem::path& package);

  // ---- run state
  std::string FAppPath;  // program directory, native, with trailing separator
  std::string FClientExe;
  std::vector<TUpdate> FUpdateList;
  std::int32_t FPendingCount = 0;
  std::string FChmVersion;
  TClientConfig Config;
  // How many packages the list lets the run keep in flight; nothing for one at a time.
  std::optional<int> ListConnections;
  // Packages received whole whose listed hash is checked beside the next transfers; the
  // unpacking waits for their verdicts.
  TPackageChecks PackageChecks;

 private:
  TUpdateView& view_;
  std::filesystem::path appDir_;
  // What FsPath has read of the directories, kept current as files come and go.
  mutable TNameIndex names_;
  std::map<std::filesystem::path, std::string> installedHashes_;
};

}  // namespace pellucid
