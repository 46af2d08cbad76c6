// Patches in the package loop: an entry whose installed file is the base of a listed patch
// fetches that patch instead of its package and applies it into the place where the unpacked
// package would land. Whatever goes wrong, the entry falls back to its package in the same
// run: a patch can only save bytes, never cost an update.
#include <algorithm>
#include <exception>
#include <fstream>
#include <system_error>

#include "engine/DownloadStage.h"
#include "engine/UnpackStage.h"
#include "engine/UpdateRun.h"
#include "patch/Patch.h"
#include "protocol/PackageNames.h"
#include "sign/Sha256.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/Decimal.h"
#include "toolkit/FileNames.h"
#include "toolkit/FreeSpace.h"
#include "toolkit/Gbk.h"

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

// The size the patch's header promises for its target; nothing when it cannot be read.
std::optional<std::uint64_t> PromisedSize(const std::filesystem::path& patch) {
  std::ifstream in(patch, std::ios::binary);
  std::string header(4096, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  header.resize(static_cast<std::size_t>(in.gcount()));
  return PatchTargetSize(header);
}

// The package's name without ".Zzip": the installed file and, in the download directory, the
// unpacked one.
std::string InstalledName(const TUpdate& entry) {
  return ReplaceGbkText(entry.FileName, kPackageExtension, {});
}

}  // namespace

TDownloadStage::TPatchStart TDownloadStage::StartPatch(TUpdate& entry, std::size_t index,
                                                       TInFlight& flight) {
  if (entry.Patches.empty() || entry.FileHash.empty() || patchRefused_.contains(index) ||
      IsVersionedHelpPackage(entry.FileName) || !IsContainedName(InstalledName(entry))) {
    return TPatchStart::None;
  }
  TRunState& state = run_.State();
  const std::filesystem::path installed = state.FsPath(InstalledName(entry));
  std::optional<std::string> hash;
  if (IsFile(installed)) hash = state.InstalledHash(installed);
  const TListedPatch* chosen = nullptr;
  for (const TListedPatch& patch : entry.Patches) {
    const std::string name = InDownloadDir(PatchFileName(entry.FileName, patch.BaseHash));
    if (!IsContainedName(name)) continue;
    if (!chosen && hash && SameSha256(patch.BaseHash, *hash)) {
      chosen = &patch;
    } else {
      // A patch of an earlier run that no longer fits is not left for the upgrader.
      RemoveIfPresent(state.FsPath(name));
    }
  }
  if (!chosen) {
    run_.AddHint(entry.FileName +
                 ": the installed file is the base of no listed patch, fetching the "
                 "package");
    return TPatchStart::None;
  }
  const std::filesystem::path patchFile =
      state.FsPath(InDownloadDir(PatchFileName(entry.FileName, chosen->BaseHash)));
  const TPatchOut out{*chosen, installed};
  // A whole patch on disk is a run that stopped before or while applying it.
  if (IsFile(patchFile) && SizeOf(patchFile) == chosen->Size) {
    return ApplyPatch(index, out, 0) ? TPatchStart::Applied : TPatchStart::None;
  }
  if (IsFile(patchFile) && SizeOf(patchFile) > chosen->Size) RemoveIfPresent(patchFile);
  flight.Patch = out;
  flight.Fetch = TPackageFetch{.Index = index,
                               .FileName = PatchFileName(entry.FileName, chosen->BaseHash),
                               .Url = chosen->Url,
                               .Target = patchFile,
                               .ListedSize = static_cast<std::int64_t>(chosen->Size)};
  return TPatchStart::Fetching;
}

bool TDownloadStage::PatchFetched(TInFlight& flight, const TPackageFetched& fetched) {
  if (!flight.Patch) return false;
  const std::size_t index = flight.Fetch.Index;
  if (fetched.End == TPackageFetched::TEnd::Stopped) return true;
  fetchedBytes_ += fetched.Bytes;
  if (fetched.End == TPackageFetched::TEnd::Complete) {
    if (ApplyPatch(index, *flight.Patch, fetched.Bytes)) {
      VisitNextEntry();
      return true;
    }
  } else {
    PatchFailed(index, *flight.Patch, "the patch could not be fetched: " + fetched.Cause);
  }
  FallBackToPackage(index);
  return true;
}

bool TDownloadStage::PatchConnectionEnded() {
  const auto patching = std::find_if(inFlight_.begin(), inFlight_.end(), [](const auto& item) {
    return item.second.Patch.has_value();
  });
  if (patching == inFlight_.end()) return false;
  const TInFlight flight = std::move(patching->second);
  inFlight_.erase(patching);
  run_.View().TransferEnded({.Source = run_.Transport().SourceName(flight.Fetch),
                             .Milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - flight.Started)
                                                 .count(),
                             .Failure = "connection lost"});
  // The server ends the connection for a file it does not have: the package is asked for on a
  // new one.
  PatchFailed(flight.Fetch.Index, *flight.Patch,
              "the server ended the connection during the patch");
  FallBackToPackage(flight.Fetch.Index);
  return true;
}

void TDownloadStage::FallBackToPackage(std::size_t index) {
  --run_.State().FPendingCount;
  if (!FetchEntry(run_.State().FUpdateList[index], index)) VisitNextEntry();
}

bool TDownloadStage::ApplyPatch(std::size_t index, const TPatchOut& patch,
                                std::int64_t fetchedBytes) {
  TRunState& state = run_.State();
  TUpdate& entry = state.FUpdateList[index];
  const std::filesystem::path patchFile =
      state.FsPath(InDownloadDir(PatchFileName(entry.FileName, patch.Patch.BaseHash)));
  const std::string made = InDownloadDir(InstalledName(entry));
  if (!IsContainedName(made)) {
    return PatchFailed(index, patch, "the file's place is outside the program directory");
  }
  const std::optional<std::string> patchHash = Sha256FileHex(patchFile);
  if (!patchHash || !SameSha256(patch.Patch.PatchHash, *patchHash)) {
    return PatchFailed(index, patch, "the patch's hash differs from the list's");
  }
  // The same margin as unpacking keeps: the client still runs from this disk.
  const std::filesystem::path target = state.FsPath(made);
  const std::optional<std::uint64_t> promised = PromisedSize(patchFile);
  if (promised && *promised > RoomForOutput(target.parent_path())) {
    return PatchFailed(
        index, patch,
        "no room on the disk for the patched file of " + std::to_string(*promised) + " bytes");
  }
  try {
    // Made beside the file under a name the next run's start-up removes, and checked before
    // it takes the file's name: nothing unchecked is ever visible there.
    TAtomicFile out(target);
    const TPatchResult applied = ApplyPatchFile(patch.Installed, patchFile, out.Temporary());
    if (applied.Error != TPatchError::None) {
      // The patch names its base by hash: the installed file changed since it was hashed.
      if (applied.Error == TPatchError::WrongBase) {
        state.ForgetInstalledHash(patch.Installed);
        return PatchFailed(index, patch, "the installed file changed since it was hashed");
      }
      return PatchFailed(index, patch, "the patch was refused: " + applied.Detail);
    }
    const std::optional<std::string> madeHash = Sha256FileHex(out.Temporary());
    if (!madeHash || !SameSha256(entry.FileHash, *madeHash)) {
      return PatchFailed(index, patch, "the patched file's hash differs from the list's");
    }
    out.Commit();
  } catch (const std::exception& e) {
    return PatchFailed(index, patch,
                       std::string("the patched file cannot be written: ") + e.what());
  }
  RemoveIfPresent(patchFile);
  entry.Patched = true;
  --state.FPendingCount;
  EntryDone(index);
  const std::int64_t packageSize = DecimalInteger<std::int64_t>(entry.Size).value_or(0);
  fullBytes_ += packageSize;
  run_.AddHint(entry.FileName + ": patch applied, " + std::to_string(fetchedBytes) +
               " bytes fetched instead of the package's " + std::to_string(packageSize) + " (" +
               std::to_string(packageSize - fetchedBytes) + " saved)");
  if (IsUpgraderPackage(entry.FileName)) InstallUpgrader(state, made);
  return true;
}

bool TDownloadStage::PatchFailed(std::size_t index, const TPatchOut& patch,
                                 const std::string& why) {
  TRunState& state = run_.State();
  const TUpdate& entry = state.FUpdateList[index];
  RemoveIfPresent(state.FsPath(InDownloadDir(PatchFileName(entry.FileName, patch.Patch.BaseHash))));
  patchRefused_.insert(index);
  run_.AddHint(entry.FileName + ": " + Utf8ToGbk(why) +
               ", the patch was deleted; fetching the package");
  return false;
}

void TDownloadStage::CountPackageFetched(const TUpdate& entry, std::int64_t bytes) {
  fetchedBytes_ += bytes;
  fullBytes_ += DecimalInteger<std::int64_t>(entry.Size).value_or(0);
  if (!entry.Patches.empty()) {
    run_.AddHint(entry.FileName + ": package fetched, " + std::to_string(bytes) +
                 " bytes (0 saved)");
  }
}

void TDownloadStage::LogFetchSummary() {
  const std::vector<TUpdate>& list = run_.State().FUpdateList;
  if (fullBytes_ == 0 ||
      std::none_of(list.begin(), list.end(), [](const TUpdate& e) { return !e.Patches.empty(); })) {
    return;
  }
  run_.AddHint("fetched " + std::to_string(fetchedBytes_) + " bytes against " +
               std::to_string(fullBytes_) + " bytes of full packages");
}

}  // namespace pellucid
