#include "engine/UnpackStage.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "engine/RunLog.h"
#include "engine/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "protocol/PackageNames.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/FileNames.h"
#include "toolkit/FreeSpace.h"
#include "toolkit/Gbk.h"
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

// At least one prepared file in the directory or any folder below it: no hidden files (the
// lock, temporary files) and not the run's own log, which is nothing to upgrade.
bool HasPreparedFile(const std::filesystem::path& directory) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    // A package left whole or in part is not a prepared file.
    if (it->is_regular_file(typeError) && !name.starts_with('.') &&
        !name.starts_with(TRunLog::kFileName) &&
        !AsciiLower(name).ends_with(AsciiLower(kPackageExtension))) {
      return true;
    }
  }
  return false;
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

// Hashing a package runs on its own thread; the unpacking looks for its verdicts this often.
constexpr int kChecksPollMs = 20;

}  // namespace

void InstallUpgrader(TRunState& state, const std::string& prepared) {
  const std::filesystem::path preparedPath = state.FsPath(prepared);
  // Inflated files carry no execute permission; the upgrader must be startable as soon as it
  // is in place, and the copy takes the bits along.
  std::filesystem::permissions(preparedPath,
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  state.CopyOver(prepared, std::string(kUpgraderName));
  RemoveFile(preparedPath);
}

TUnpackStage::TUnpackStage(TUpdateRun& run) : run_(run) {
  tmrChecks.setInterval(kChecksPollMs);
  QObject::connect(&tmrChecks, &QTimer::timeout, [this] {
    run_.Feed([this](TStageWork& current) {
      if (&current == this) UnpackSettled();
    });
  });
}

void TUnpackStage::Tick() {
  run_.View().ShowProgress(1, 1, TProgressRule::Unpacked);
  UnpackSettled();
}

void TUnpackStage::UnpackSettled() {
  if (!SettlePackageChecks()) {
    if (!tmrChecks.isActive()) tmrChecks.start();
    return;
  }
  tmrChecks.stop();
  std::vector<TUpdate>& list = run_.State().FUpdateList;
  const auto count = static_cast<int>(
      std::count_if(list.begin(), list.end(), [](const TUpdate& e) { return e.Downloaded; }));
  int unpacked = 0;
  run_.View().ShowUnpacked(unpacked, count);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].Downloaded) continue;
    if (!UnpackPackage(list[i].FileName)) return;
    run_.View().ShowUnpacked(++unpacked, count);
  }
  FinishUnpacking();
}

bool TUnpackStage::SettlePackageChecks() {
  TRunState& state = run_.State();
  const std::optional<std::vector<TPackageChecks::TCheck>> verdicts =
      state.PackageChecks.TakeIfSettled();
  if (!verdicts) return false;
  for (const TPackageChecks::TCheck& check : *verdicts) {
    TUpdate& entry = state.FUpdateList[check.Index];
    if (check.Matches) {
      entry.Downloaded = true;
    } else {
      state.RejectPackage(entry, check.Package);
      run_.AddHint(FormatText(TranslateText(Builtin(Txt::DownloadFailedFmt)), entry.FileName) +
                   " (the package's hash differs from the list's)");
      run_.NoteFailure({TCause::PackageHashDiffers, entry.FileName});
    }
  }
  return true;
}

bool TUnpackStage::UnpackPackage(const std::string& n) {
  TRunState& state = run_.State();
  run_.AddHint(Translated(Txt::UnpackingFile) + n + "......");
  const TUnpackTarget target = TargetOf(n);
  // Names come from the list: nothing outside the program directory is opened or deleted.
  const bool contained = IsContainedName(target.Package) && IsContainedName(target.Output) &&
                         (!target.IsHelp || IsContainedName(target.HelpName));
  try {
    if (!contained) throw std::runtime_error("name outside the program directory");
    const std::filesystem::path output = state.FsPath(target.Output);
    const std::uint64_t size = InflatePackage(state.FsPath(target.Package), output);
    --state.FPendingCount;
    if (size == 0) RemoveFile(output);
    if (target.IsHelp) {
      // Client.ini names the new version only once the new file is in place, so the two
      // agree whenever the run stops.
      state.CopyOver(target.Output, target.HelpName);
      state.Writer().WriteHelp(target.HelpVersion);
    }
    if (IsUpgraderPackage(n)) InstallUpgrader(state, target.Output);
  } catch (const std::exception& e) {
    run_.NoteFailure({TCause::UnpackFailed, n, e.what()});
    std::string shown = Utf8ToGbk(state.FAppPath) + target.Package;
    if (contained) {
      RemoveFile(state.FsPath(target.Output));
      shown = Utf8ToGbk(state.FsPath(target.Package).string());
    }
    run_.View().Ask({shown + Translated(Txt::UnpackFailed), Translated(Txt::UnpackCaption),
                     TBoxIcon::Error, TBoxButtons::Ok});
    return !run_.IsClosed();
  }
  return true;
}

void TUnpackStage::FinishUnpacking() {
  run_.AddHint(Translated(Txt::UnpackDone));
  const bool incomplete = run_.State().FPendingCount > 0;
  if (incomplete) {
    const TBoxAnswer answer = run_.View().Ask({.Text = Translated(Txt::ForceUpgradeQuestion),
                                               .Caption = Translated(Txt::OperationHint),
                                               .Icon = TBoxIcon::Question,
                                               .Buttons = TBoxButtons::YesNo,
                                               .ForcesUpgrade = true});
    if (run_.IsClosed()) return;
    if (answer != TBoxAnswer::Yes) {
      run_.Finish(TRunEnd::Failed, {TCause::ForcedUpgradeDeclined});
      run_.Close();
      return;
    }
  }
  if (!HasPreparedFile(run_.DownloadDirPath())) {
    run_.View().Ask({Translated(Txt::NoFilesToUpgrade), {}, TBoxIcon::None, TBoxButtons::Ok});
    // Nothing to do only when every listed file was judged current: a package that failed
    // leaves the run failed.
    const bool missed = incomplete || run_.FailureNoted();
    run_.Finish(missed ? TRunEnd::Failed : TRunEnd::NothingToDo,
                {missed ? TCause::EndedBeforeHandOver : TCause::AllCurrent});
    run_.CloseIfOpen();
    return;
  }
  run_.AddHint(Translated(Txt::StartingUpgrader));
  run_.Advance(TStage::Confirm);
}

}  // namespace pellucid
