#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "app/RunLog.h"
#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/PackageNames.h"
#include "toolkit/ZlibInflater.h"

namespace pellucid {

namespace {

std::string Translated(Txt text) { return TranslateText(Builtin(text), '0'); }

// Where a package goes once inflated, and for a versioned help file the version that
// Client.ini records for it.
struct TUnpackTarget {
  std::string Package;  // names relative to the program directory
  std::string Output;
  std::string HelpName;  // help-file case: the name inside the download directory
  std::string HelpVersion;
  bool IsHelp = false;
};

TUnpackTarget TargetOf(const std::string& n) {
  TUnpackTarget target;
  target.Package = InDownloadDir(n);
  // The rule planning judges by: a name that only contains ".chm" is an ordinary file.
  if (IsVersionedHelpPackage(n)) {
    const THelpFileName help = SplitHelpFileName(ReplaceGbkText(n, kPackageExtension, {}));
    target.IsHelp = true;
    target.HelpVersion = help.Version;
    target.HelpName = help.Plain;
    target.Output = InDownloadDir(help.Plain);
  } else {
    target.Output = ReplaceGbkText(target.Package, kPackageExtension, {});
  }
  return target;
}

void RemoveFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
}

// At least one file directly in the directory that a "*.*" listing shows: no directories, no
// hidden files, and not the run's own log, which is nothing to upgrade.
bool HasPlainFile(const std::filesystem::path& directory) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(typeError) && !name.starts_with('.') &&
        !name.starts_with(TRunLog::kFileName)) {
      return true;
    }
  }
  return false;
}

// What an inflated file may take of the free space: a small package can inflate to far more
// than the disk holds, and the disk is needed beyond it.
std::uint64_t RoomForOutput(const std::filesystem::path& directory) {
  constexpr std::uint64_t kKeepFree = 16 * 1024 * 1024;
  std::error_code ec;
  const std::uintmax_t available = std::filesystem::space(directory, ec).available;
  if (ec) return UINT64_MAX;
  return available > kKeepFree ? available - kKeepFree : 0;
}

// Inflates the package into output and removes the package, also when inflating fails; the
// inflated size. The output is replaced only by a complete file: a run killed meanwhile leaves
// the old one, or none.
std::uint64_t InflatePackage(const std::filesystem::path& package,
                             const std::filesystem::path& output) {
  if (!std::ifstream(package, std::ios::binary)) {
    throw std::runtime_error("cannot open " + package.string());
  }
  std::error_code ec;
  if (output == package || std::filesystem::equivalent(output, package, ec)) {
    throw std::runtime_error("output over its own package " + output.string());
  }
  TAtomicFile out(output);
  std::uint64_t size = 0;
  try {
    // Streams in bounded chunks; a damaged, cut or over-long stream raises, and so does one
    // that would leave the disk without its margin.
    size = InflateFile(package, out, RoomForOutput(output.parent_path()));
    out.Commit();
  } catch (...) {
    RemoveFile(package);
    throw;
  }
  RemoveFile(package);
  return size;
}

}  // namespace

void TUpdateRun::UnpackPackages() {
  view_.ShowProgress(1, 1, TProgressRule::Unpacked);
  UnpackSettled();
}

// Nothing is unpacked before every received package has its verdict.
void TUpdateRun::UnpackSettled() {
  if (!SettlePackageChecks()) {
    if (!tmrChecks.isActive()) tmrChecks.start();
    return;
  }
  tmrChecks.stop();
  const auto count = static_cast<int>(std::count_if(FUpdateList.begin(), FUpdateList.end(),
                                                    [](const TUpdate& e) { return e.Downloaded; }));
  int unpacked = 0;
  view_.ShowUnpacked(unpacked, count);
  for (std::size_t i = 0; i < FUpdateList.size(); ++i) {
    if (!FUpdateList[i].Downloaded) continue;
    if (!UnpackPackage(FUpdateList[i].FileName)) return;
    view_.ShowUnpacked(++unpacked, count);
  }
  FinishUnpacking();
}

bool TUpdateRun::UnpackPackage(const std::string& n) {
  AddHint(Translated(Txt::UnpackingFile) + n + "......");
  const TUnpackTarget target = TargetOf(n);
  // Names come from the list: nothing outside the program directory is opened or deleted.
  const bool contained = IsContainedName(target.Package) && IsContainedName(target.Output) &&
                         (!target.IsHelp || IsContainedName(target.HelpName));
  try {
    if (!contained) throw std::runtime_error("name outside the program directory");
    const std::filesystem::path output = FsPath(target.Output);
    const std::uint64_t size = InflatePackage(FsPath(target.Package), output);
    --FPendingCount;
    if (size == 0) RemoveFile(output);
    if (target.IsHelp) {
      // Client.ini names the new version only once the new file is in place, so the two
      // agree whenever the run stops.
      CopyOver(target.Output, target.HelpName);
      WriteIniString("ChmVersion", "Help", target.HelpVersion);
    }
    if (IsUpgraderPackage(n)) InstallUpgrader(target.Output);
  } catch (const std::exception& e) {
    Fail(GbkToUtf8(n) + ": cannot be unpacked: " + e.what());
    std::string shown = Utf8ToGbk(FAppPath) + target.Package;
    if (contained) {
      RemoveFile(FsPath(target.Output));
      shown = Utf8ToGbk(FsPath(target.Package).string());
    }
    view_.Ask({shown + Translated(Txt::UnpackFailed), Translated(Txt::UnpackCaption),
               TBoxIcon::Error, TBoxButtons::Ok});
    return !IsClosed();
  }
  return true;
}

void TUpdateRun::InstallUpgrader(const std::string& prepared) {
  const std::filesystem::path preparedPath = FsPath(prepared);
  // Inflated files carry no execute permission; the upgrader must be startable as soon as it
  // is in place, and the copy takes the bits along.
  std::filesystem::permissions(preparedPath,
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  CopyOver(prepared, std::string(kUpgraderName));
  RemoveFile(preparedPath);
}

void TUpdateRun::FinishUnpacking() {
  AddHint(Translated(Txt::UnpackDone));
  if (FPendingCount > 0) {
    FIncomplete = true;
    TBoxAnswer answer = view_.Ask({.Text = Translated(Txt::ForceUpgradeQuestion),
                                   .Caption = Translated(Txt::OperationHint),
                                   .Icon = TBoxIcon::Question,
                                   .Buttons = TBoxButtons::YesNo,
                                   .ForcesUpgrade = true});
    if (IsClosed()) return;
    if (answer != TBoxAnswer::Yes) {
      Fail("packages were missing and the forced upgrade was declined");
      Close();
      return;
    }
  }
  if (!HasPlainFile(DownloadDirPath())) {
    FNothingToDo = true;
    view_.Ask({Translated(Txt::NoFilesToUpgrade), {}, TBoxIcon::None, TBoxButtons::Ok});
    CloseIfOpen();
    return;
  }
  AddHint(Translated(Txt::StartingUpgrader));
  SetStage(kStageConfirm);
  ArmStageClock();
}

}  // namespace pellucid
