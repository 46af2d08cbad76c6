#include "engine/RunState.h"

#include <stdexcept>
#include <system_error>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "protocol/PackageNames.h"
#include "sign/Sha256.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

TRunState::TRunState(TUpdateView& view, std::filesystem::path appDir)
    : FAppPath((appDir / "").make_preferred().string()), view_(view), appDir_(std::move(appDir)) {}

std::filesystem::path TRunState::FsPath(const std::string& relativeName) const {
  return ResolveName(appDir_, relativeName, names_);
}

std::filesystem::path TRunState::DownloadDirPath() const {
  return FsPath(std::string(kDownloadDirName));
}

TPackageFile TRunState::PlacePackage(const std::string& fileName) const {
  const std::optional<std::string> name = PackageName(fileName);
  if (!name) return {TPackageFile::TState::NotContained, {}, DownloadDirPath()};
  TPackageFile place{TPackageFile::TState::Ready, FsPath(*name), {}};
  place.Directory = place.Path.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(place.Directory, ec)) {
    std::filesystem::create_directories(place.Directory, ec);
    if (!std::filesystem::is_directory(place.Directory, ec)) {
      place.State = TPackageFile::TState::NoDirectory;
    }
  }
  return place;
}

bool TRunState::CopyIfAbsent(const std::string& Source, const std::string& Dest) {
  if (IsContainedName(Dest) && IsFile(FsPath(Dest))) return false;
  CopyOver(Source, Dest);
  return true;
}

void TRunState::CopyOver(const std::string& Source, const std::string& Dest) {
  if (!IsContainedName(Source) || !IsContainedName(Dest)) {
    throw std::runtime_error("name outside the program directory: " + GbkToUtf8(Source) + " -> " +
                             GbkToUtf8(Dest));
  }
  // Fails on a missing source and on a destination that cannot be written.
  CopyFileAtomically(FsPath(Source), FsPath(Dest));
}

std::optional<std::string> TRunState::InstalledHash(const std::filesystem::path& path) {
  const auto known = installedHashes_.find(path);
  if (known != installedHashes_.end()) return known->second;
  std::optional<std::string> hash = Sha256FileHex(path);
  if (hash) installedHashes_.emplace(path, *hash);
  return hash;
}

bool TRunState::InstalledFileMatches(const TUpdate& E, const std::filesystem::path& target) {
  if (E.FileHash.empty()) return false;
  const std::optional<std::string> hash = InstalledHash(target);
  return hash && SameSha256(E.FileHash, *hash);
}

bool TRunState::PackageMatches(const TUpdate& E, const std::filesystem::path& package) {
  if (E.PackageHash.empty()) return true;
  const std::optional<std::string> hash = Sha256FileHex(package);
  if (hash && SameSha256(E.PackageHash, *hash)) return true;
  RejectPackage(E, package);
  return false;
}

void TRunState::RejectPackage(const TUpdate& E, const std::filesystem::path& package) {
  std::error_code ec;
  std::filesystem::remove(package, ec);
  AddHint(E.FileName + TranslateText(Builtin(Txt::LogHashMismatch), '0'));
}

}  // namespace pellucid
