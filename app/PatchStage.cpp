// Patches in the package loop: an entry whose installed file is the base of a listed patch
// fetches that patch instead of its package and applies it into the place where the unpacked
// package would land. Whatever goes wrong, the entry falls back to its package in the same
// run: a patch can only save bytes, never cost an update.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "app/UpdateRun.h"
#include "patch/Patch.h"
#include "sign/Sha256.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/Decimal.h"
#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/PackageNames.h"

namespace pellucid {

namespace {

bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

void RemoveIfPresent(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::uint64_t SizeOf(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Puts the written file on disk before it takes the target's name, so that a crash leaves the
// old file or the whole new one. Empty when done, else why not.
std::string SyncAndRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return why;
  }
  ::close(fd);
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec ? ec.message() : std::string();
}

// The package's name without ".Zzip": the installed file and, in the download directory, the
// unpacked one.
std::string InstalledName(const TUpdate& entry) {
  return ReplaceGbkText(entry.FileName, kPackageExtension, {});
}

}  // namespace

std::optional<std::string> TUpdateRun::InstalledHash(const std::filesystem::path& path) {
  const auto known = FInstalledHashes.find(path);
  if (known != FInstalledHashes.end()) return known->second;
  std::optional<std::string> hash = Sha256FileHex(path);
  if (hash) FInstalledHashes.emplace(path, *hash);
  return hash;
}

TUpdateRun::TPatchStart TUpdateRun::StartPatch(TUpdate& entry, std::size_t index) {
  if (entry.Patches.empty() || entry.FileHash.empty() || FPatchRefused.contains(index) ||
      IsVersionedHelpPackage(entry.FileName) || !IsContainedName(InstalledName(entry))) {
    return TPatchStart::None;
  }
  const std::filesystem::path installed = FsPath(InstalledName(entry));
  std::optional<std::string> hash;
  if (IsFile(installed)) hash = InstalledHash(installed);
  const TListedPatch* chosen = nullptr;
  for (const TListedPatch& patch : entry.Patches) {
    const std::string name = InDownloadDir(PatchFileName(entry.FileName, patch.BaseHash));
    if (!IsContainedName(name)) continue;
    if (!chosen && hash && SameSha256(patch.BaseHash, *hash)) {
      chosen = &patch;
    } else {
      // A patch of an earlier run that no longer fits is not left for the upgrader.
      RemoveIfPresent(FsPath(name));
    }
  }
  if (!chosen) {
    AddHint(entry.FileName +
            ": the installed file is the base of no listed patch, fetching the "
            "package");
    return TPatchStart::None;
  }
  const std::filesystem::path patchFile =
      FsPath(InDownloadDir(PatchFileName(entry.FileName, chosen->BaseHash)));
  FPatchOut = TPatchOut{index, *chosen, installed};
  // A whole patch on disk is a run that stopped before or while applying it.
  if (IsFile(patchFile) && SizeOf(patchFile) == chosen->Size) {
    return ApplyPatchOut(0) ? TPatchStart::Applied : TPatchStart::None;
  }
  if (IsFile(patchFile) && SizeOf(patchFile) > chosen->Size) RemoveIfPresent(patchFile);
  FFetchOut = TPackageFetch{.Index = index,
                            .FileName = PatchFileName(entry.FileName, chosen->BaseHash),
                            .Url = chosen->Url,
                            .Target = patchFile,
                            .ListedSize = static_cast<std::int64_t>(chosen->Size)};
  return TPatchStart::Fetching;
}

bool TUpdateRun::PatchFetched(const TPackageFetch& fetch, const TPackageFetched& fetched) {
  if (!FPatchOut || FPatchOut->Index != fetch.Index) return false;
  TUpdate& entry = FUpdateList[fetch.Index];
  if (fetched.End == TPackageFetched::TEnd::Stopped) {
    FPatchOut.reset();
    return true;
  }
  FFetchedBytes += fetched.Bytes;
  if (fetched.End == TPackageFetched::TEnd::Complete) {
    if (ApplyPatchOut(fetched.Bytes)) {
      VisitNextEntry();
      return true;
    }
  } else {
    PatchFailed("the patch could not be fetched: " + fetched.Cause);
  }
  FallBackToPackage(entry, fetch.Index);
  return true;
}

bool TUpdateRun::PatchConnectionEnded() {
  if (!FPatchOut || !FFetchOut || IsHttp()) return false;
  const std::size_t index = FPatchOut->Index;
  view_.TransferEnded({.Source = FTransport->SourceName(*FFetchOut),
                       .Milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - FFetchStarted)
                                           .count(),
                       .Failure = "connection lost"});
  FFetchOut.reset();
  // The server ends the connection for a file it does not have: the package is asked for on a
  // new one.
  PatchFailed("the server ended the connection during the patch");
  FallBackToPackage(FUpdateList[index], index);
  return true;
}

void TUpdateRun::FallBackToPackage(TUpdate& entry, std::size_t index) {
  --FPendingCount;
  if (!FetchEntry(entry, index)) VisitNextEntry();
}

bool TUpdateRun::ApplyPatchOut(std::int64_t fetchedBytes) {
  const TPatchOut out = *FPatchOut;
  TUpdate& entry = FUpdateList[out.Index];
  const std::filesystem::path patchFile =
      FsPath(InDownloadDir(PatchFileName(entry.FileName, out.Patch.BaseHash)));
  const std::string made = InDownloadDir(InstalledName(entry));
  if (!IsContainedName(made))
    return PatchFailed("the file's place is outside the program directory");
  const std::optional<std::string> patchHash = Sha256FileHex(patchFile);
  if (!patchHash || !SameSha256(out.Patch.PatchHash, *patchHash)) {
    return PatchFailed("the patch's hash differs from the list's");
  }
  // Made beside the file under a name the next run's start-up removes, and checked before it
  // takes the file's name: nothing unchecked is ever visible there.
  const std::filesystem::path target = FsPath(made);
  const std::filesystem::path temporary =
      target.parent_path() /
      (std::string(kAtomicTempPrefix) + target.filename().string() + ".patched");
  const TPatchResult applied = ApplyPatchFile(out.Installed, patchFile, temporary);
  if (applied.Error != TPatchError::None) {
    RemoveIfPresent(temporary);
    // The patch names its base by hash: the installed file changed since it was hashed.
    if (applied.Error == TPatchError::WrongBase) {
      FInstalledHashes.erase(out.Installed);
      return PatchFailed("the installed file changed since it was hashed");
    }
    return PatchFailed("the patch was refused: " + applied.Detail);
  }
  const std::optional<std::string> madeHash = Sha256FileHex(temporary);
  if (!madeHash || !SameSha256(entry.FileHash, *madeHash)) {
    RemoveIfPresent(temporary);
    return PatchFailed("the patched file's hash differs from the list's");
  }
  if (std::string why = SyncAndRename(temporary, target); !why.empty()) {
    RemoveIfPresent(temporary);
    return PatchFailed("the patched file cannot be written: " + why);
  }
  RemoveIfPresent(patchFile);
  FPatchOut.reset();
  entry.Patched = true;
  --FPendingCount;
  const std::int64_t packageSize = DecimalInteger<std::int64_t>(entry.Size).value_or(0);
  FFullBytes += packageSize;
  AddHint(entry.FileName + ": patch applied, " + std::to_string(fetchedBytes) +
          " bytes fetched instead of the package's " + std::to_string(packageSize) + " (" +
          std::to_string(packageSize - fetchedBytes) + " saved)");
  if (IsUpgraderPackage(entry.FileName)) InstallUpgrader(made);
  return true;
}

bool TUpdateRun::PatchFailed(const std::string& why) {
  const TPatchOut out = *std::exchange(FPatchOut, std::nullopt);
  const TUpdate& entry = FUpdateList[out.Index];
  RemoveIfPresent(FsPath(InDownloadDir(PatchFileName(entry.FileName, out.Patch.BaseHash))));
  FPatchRefused.insert(out.Index);
  AddHint(entry.FileName + ": " + Utf8ToGbk(why) + ", the patch was deleted; fetching the package");
  return false;
}

void TUpdateRun::CountPackageFetched(const TUpdate& entry, std::int64_t bytes) {
  FFetchedBytes += bytes;
  FFullBytes += DecimalInteger<std::int64_t>(entry.Size).value_or(0);
  if (!entry.Patches.empty()) {
    AddHint(entry.FileName + ": package fetched, " + std::to_string(bytes) + " bytes (0 saved)");
  }
}

void TUpdateRun::LogFetchSummary() {
  if (FFullBytes == 0 || std::none_of(FUpdateList.begin(), FUpdateList.end(),
                                      [](const TUpdate& e) { return !e.Patches.empty(); })) {
    return;
  }
  AddHint("fetched " + std::to_string(FFetchedBytes) + " bytes against " +
          std::to_string(FFullBytes) + " bytes of full packages");
}

}  // namespace pellucid
