#include <cstdint>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "sign/Sha256.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/Decimal.h"
#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/IniFile.h"
#include "toolkit/PackageNames.h"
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

// A versioned kind of file whose version text is exactly ver.
bool HasVersion(const std::filesystem::path& path, const std::string& name,
                const std::string& ver) {
  return IsFile(path) && IsVersionedKind(name) && ReadFileVer(path.string()) == ver;
}

bool PreparedFileMatches(const TUpdate& E, const std::filesystem::path& prepared) {
  if (E.FileHash.empty()) return false;
  const std::optional<std::string> hash = Sha256FileHex(prepared);
  return hash && SameSha256(E.FileHash, *hash);
}

void LogEntry(TUpdateRun& run, const TUpdate& E, Txt text) {
  run.AddHint(E.FileName + TranslateText(Builtin(text), '0'));
}

}  // namespace

bool TUpdateRun::CheckEntry(TUpdate& E) {
  if (E.FileName.find("...") != std::string::npos) E.FileName = ReplaceAll(E.FileName, "...", "");
  const std::string base = ReplaceAll(E.FileName, ".Zzip", "");
  // Removing ".Zzip" can turn a harmless component into "..", so both names are checked.
  if (!IsContainedName(E.FileName) || !IsContainedName(base)) return false;
  try {
    if (AsciiLower(E.FileName) != AsciiLower(FClientExe + ".Zzip") && NamesClientExe(E.FileName)) {
      LogEntry(*this, E, Txt::LogOtherClient);
      return false;
    }
    if (const std::optional<bool> decided = JudgeWaitingCopies(E, base)) return *decided;
    if (!IsVersionedHelpPackage(E.FileName)) {
      LogEntry(*this, E, Txt::LogStartDownload);
      return true;
    }
    return JudgeHelpFile(E, base);
  } catch (const std::exception&) {
    // Whatever cannot be judged is fetched again.
    return true;
  }
}

std::optional<bool> TUpdateRun::JudgeWaitingCopies(TUpdate& E, const std::string& base) {
  const std::filesystem::path target = FsPath(base);
  const std::filesystem::path prepared = FsPath(InDownloadDir(base));
  const std::filesystem::path package = FsPath(InDownloadDir(E.FileName));
  // A file whose hash the list gives is also current when it has that hash, whatever its kind.
  if (HasVersion(target, base, E.Ver) || (IsFile(target) && InstalledFileMatches(E, target))) {
    LogEntry(*this, E, Txt::LogUpgraded);
    DeleteIfPresent(prepared);
    DeleteIfPresent(package);
    return false;
  }
  // A file a patch made waits as it is, proven by its hash.
  if (HasVersion(prepared, base, E.Ver) || (IsFile(prepared) && PreparedFileMatches(E, prepared))) {
    LogEntry(*this, E, Txt::LogPrepared);
    return false;
  }
  // A complete package that is not the listed one is deleted and fetched again.
  if (IsFile(package) && OpenedFileSize(package) == ParseSize(E.Size) &&
      PackageMatches(E, package)) {
    E.Downloaded = true;
    ++FPendingCount;
    LogEntry(*this, E, Txt::LogDownloaded);
    return false;
  }
  return std::nullopt;
}

bool TUpdateRun::JudgeHelpFile(const TUpdate& E, const std::string& base) {
  // The version lives in Client.ini rather than in the file.
  const THelpFileName help = SplitHelpFileName(base);
  if (!IsContainedName(help.Plain)) return false;
  const std::string prepared = InDownloadDir(help.Plain);
  const std::filesystem::path package = FsPath(InDownloadDir(E.FileName));
  if (IsFile(FsPath(help.Plain)) && FChmVersion == help.Version) {
    LogEntry(*this, E, Txt::LogUpgraded);
    DeleteIfPresent(FsPath(prepared));
    DeleteIfPresent(package);
    return false;
  }
  if (IsFile(FsPath(prepared)) && FChmVersion == help.Version) {
    LogEntry(*this, E, Txt::LogUpgraded);
    DeleteIfPresent(package);
    CopyIfAbsent(prepared, help.Plain);
    WriteIniString("ChmVersion", "Help", help.Version);
    DeleteIfPresent(FsPath(prepared));
    return false;
  }
  LogEntry(*this, E, Txt::LogStartDownload);
  return true;
}

void TUpdateRun::AddHint(const std::string& Text) { view_.AddHint(Text); }

bool TUpdateRun::CopyIfAbsent(const std::string& Source, const std::string& Dest) {
  if (IsContainedName(Dest) && IsFile(FsPath(Dest))) return false;
  CopyOver(Source, Dest);
  return true;
}

void TUpdateRun::CopyOver(const std::string& Source, const std::string& Dest) {
  if (!IsContainedName(Source) || !IsContainedName(Dest)) {
    throw std::runtime_error("name outside the program directory: " + GbkToUtf8(Source) + " -> " +
                             GbkToUtf8(Dest));
  }
  // Fails on a missing source and on a destination that cannot be written.
  CopyFileAtomically(FsPath(Source), FsPath(Dest));
}

void TUpdateRun::WriteIniString(const std::string& Section, const std::string& Key,
                                const std::string& Value) {
  TIniFile::WriteString(FsPath("Client.ini"), Section, Key, Value);
}

}  // namespace pellucid
