// The package steps both transports share: where a package is stored, and the end of the
// downloads.
#include <system_error>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/PackageNames.h"

namespace pellucid {

// The name is relative, so FsPath decides which directory it lies in.
std::filesystem::path TUpdateRun::DownloadDirPath() const {
  return FsPath(std::string(kDownloadDirName));
}

// Reports failure through State instead of throwing: a refused name comes back with an empty Path
// and the download directory as Directory.
TPackageFile TUpdateRun::PlacePackage(const std::string& fileName) const {
  const std::optional<std::string> name = PackageName(fileName);
  if (!name) return {TPackageFile::TState::NotContained, {}, DownloadDirPath()};
  TPackageFile place{TPackageFile::TState::Ready, FsPath(*name), {}};
  place.Directory = place.Path.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(place.Directory, ec)) {
    std::filesystem::create_directories(place.Directory, ec);
    // The second look decides, not the error code, so a directory that appeared in the meantime
    // still counts as Ready.
    if (!std::filesystem::is_directory(place.Directory, ec)) {
      place.State = TPackageFile::TState::NoDirectory;
    }
  }
  return place;
}

void TUpdateRun::FinishDownloads() {
  // A run already closed must not be moved to the unpack stage, nor its timer started again.
  if (FStage == kStageClosed) return;
  view_.SetCaption(TControl::lbl2, TranslateText(Builtin(Txt::DownloadsComplete)));
  AddHint(TranslateText(Builtin(Txt::StartUnpacking)));
  view_.SetCaption(TControl::lblDownFileName, {});
  SetStage(kStageUnpack);
  EnableStageTimer();
}

void TUpdateRun::LogDownloadFailed(const std::string& fileName, const std::string& cause) {
  std::string line = TranslateText(Builtin(Txt::DownloadFailedFmt));
  // A translation without "%s" is logged as it stands, followed by the cause but without the file
  // name.
  const std::size_t at = line.find("%s");
  if (at != std::string::npos) line.replace(at, 2, fileName);
  AddHint(line + " (" + cause + ")");
}

}  // namespace pellucid
