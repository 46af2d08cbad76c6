#include "engine/Planning.h"

#include <cstdint>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "protocol/PackageNames.h"
#include "sign/Sha256.h"
#include "toolkit/Decimal.h"
#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

// The extension of the last component of a GBK name, from its last "." ("" when none).
std::string_view Extension(std::string_view name) {
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::size_t separator = name.find_last_of("\\/");
  if (separator != std::string_view::npos && separator > dot) return {};
  return name.substr(dot);
}

bool IsVersionedKind(std::string_view name) {
  const std::string extension = AsciiLower(Extension(name));
  return extension == ".exe" || extension == ".dll" || extension == ".bpl";
}

// A decimal size; anything else raises, as the size of an entry is expected to be a number.
std::int64_t ParseSize(std::string_view text) {
  const std::optional<std::int64_t> value = DecimalInteger<std::int64_t>(text);
  if (!value) throw std::invalid_argument("not a size: " + std::string(text));
  return *value;
}

// The size of a file opened for reading; a file that cannot be opened raises.
std::int64_t OpenedFileSize(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw std::runtime_error("cannot open " + path.string());
  return static_cast<std::int64_t>(file.tellg());
}

bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

void DeleteIfPresent(const std::filesystem::path& path) {
  std::error_code ec;
  if (IsFile(path)) std::filesystem::remove(path, ec);
}

// A versioned kind of file whose version text is exactly the listed one. A file without a
// version resource reads as "": where the list gives the file's hash, an empty version
// decides nothing and the hash does.
bool HasVersion(const std::filesystem::path& path, const std::string& name, const TUpdate& E) {
  if (E.Ver.empty() && !E.FileHash.empty()) return false;
  return IsFile(path) && IsVersionedKind(name) && ReadFileVer(path.string()) == E.Ver;
}

bool PreparedFileMatches(const TUpdate& E, const std::filesystem::path& prepared) {
  if (E.FileHash.empty()) return false;
  const std::optional<std::string> hash = Sha256FileHex(prepared);
  return hash && SameSha256(E.FileHash, *hash);
}

void LogEntry(TRunState& state, const TUpdate& E, Txt text) {
  state.AddHint(E.FileName + TranslateText(Builtin(text), '0'));
}

}  // namespace

bool TPlanning::CheckEntry(TUpdate& E) {
  if (E.FileName.find("...") != std::string::npos)
    E.FileName = ReplaceGbkText(E.FileName, "...", "");
  const std::string base = ReplaceGbkText(E.FileName, ".Zzip", "");
  // Removing ".Zzip" can turn a harmless component into "..", so both names are checked.
  if (!IsContainedName(E.FileName) || !IsContainedName(base)) return false;
  try {
    if (AsciiLower(E.FileName) != AsciiLower(state_.FClientExe + ".Zzip") &&
        NamesClientExe(E.FileName)) {
      LogEntry(state_, E, Txt::LogOtherClient);
      return false;
    }
    if (const std::optional<bool> decided = JudgeWaitingCopies(E, base)) return *decided;
    if (!IsVersionedHelpPackage(E.FileName)) {
      LogEntry(state_, E, Txt::LogStartDownload);
      return true;
    }
    return JudgeHelpFile(E, base);
  } catch (const std::exception&) {
    // Whatever cannot be judged is fetched again.
    return true;
  }
}

std::optional<bool> TPlanning::JudgeWaitingCopies(TUpdate& E, const std::string& base) {
  const std::filesystem::path target = state_.FsPath(base);
  const std::filesystem::path prepared = state_.FsPath(InDownloadDir(base));
  const std::filesystem::path package = state_.FsPath(InDownloadDir(E.FileName));
  // A file whose hash the list gives is also current when it has that hash, whatever its kind.
  if (HasVersion(target, base, E) || (IsFile(target) && state_.InstalledFileMatches(E, target))) {
    LogEntry(state_, E, Txt::LogUpgraded);
    DeleteIfPresent(prepared);
    DeleteIfPresent(package);
    return false;
  }
  // A file a patch made waits as it is, proven by its hash.
  if (HasVersion(prepared, base, E) || (IsFile(prepared) && PreparedFileMatches(E, prepared))) {
    LogEntry(state_, E, Txt::LogPrepared);
    return false;
  }
  // A complete package that is not the listed one is deleted and fetched again.
  if (IsFile(package) && OpenedFileSize(package) == ParseSize(E.Size) &&
      state_.PackageMatches(E, package)) {
    E.Downloaded = true;
    ++state_.FPendingCount;
    LogEntry(state_, E, Txt::LogDownloaded);
    return false;
  }
  return std::nullopt;
}

bool TPlanning::JudgeHelpFile(const TUpdate& E, const std::string& base) {
  // The version lives in Client.ini rather than in the file.
  const THelpFileName help = SplitHelpFileName(base);
  if (!IsContainedName(help.Plain)) return false;
  const std::string prepared = InDownloadDir(help.Plain);
  const std::filesystem::path package = state_.FsPath(InDownloadDir(E.FileName));
  if (IsFile(state_.FsPath(help.Plain)) && state_.FChmVersion == help.Version) {
    LogEntry(state_, E, Txt::LogUpgraded);
    DeleteIfPresent(state_.FsPath(prepared));
    DeleteIfPresent(package);
    return false;
  }
  if (IsFile(state_.FsPath(prepared)) && state_.FChmVersion == help.Version) {
    LogEntry(state_, E, Txt::LogUpgraded);
    DeleteIfPresent(package);
    state_.CopyIfAbsent(prepared, help.Plain);
    state_.Writer().WriteHelp(help.Version);
    DeleteIfPresent(state_.FsPath(prepared));
    return false;
  }
  LogEntry(state_, E, Txt::LogStartDownload);
  return true;
}

}  // namespace pellucid
