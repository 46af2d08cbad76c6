#include <cstdint>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Decimal.h"
#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/IniFile.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

constexpr std::string_view kDownloadDir = "DownLoad\\";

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

}  // namespace

bool TUpdateRun::CheckEntry(TUpdate& E) {
  if (E.FileName.find("...") != std::string::npos) E.FileName = ReplaceAll(E.FileName, "...", "");
  const std::string base = ReplaceAll(E.FileName, ".Zzip", "");
  // Removing ".Zzip" can turn a harmless component into "..", so both names are checked.
  if (!IsContainedName(E.FileName) || !IsContainedName(base)) return false;

  const auto isFile = [this](const std::string& name) {
    std::error_code ec;
    return std::filesystem::is_regular_file(FsPath(name), ec);
  };
  const auto deleteIfPresent = [this, &isFile](const std::string& name) {
    std::error_code ec;
    if (isFile(name)) std::filesystem::remove(FsPath(name), ec);
  };
  const auto log = [this, &E](Txt text) {
    AddHint(E.FileName + TranslateText(Builtin(text), '0'));
  };

  std::string target = base;
  std::string prepared = std::string(kDownloadDir) + base;
  const std::string package = std::string(kDownloadDir) + E.FileName;
  try {
    const std::string lowerName = AsciiLower(E.FileName);
    if (lowerName != AsciiLower(FClientExe + ".Zzip") &&
        FindGbkText(lowerName, "sorvantdesk.exe") != std::string::npos) {
      log(Txt::LogOtherClient);
      return false;
    }

    if (isFile(target) && IsVersionedKind(target) &&
        ReadFileVer(FsPath(target).string()) == E.Ver) {
      log(Txt::LogUpgraded);
      deleteIfPresent(prepared);
      deleteIfPresent(package);
      return false;
    }

    if (isFile(prepared) && IsVersionedKind(prepared) &&
        ReadFileVer(FsPath(prepared).string()) == E.Ver) {
      log(Txt::LogPrepared);
      return false;
    }

    if (isFile(package) && OpenedFileSize(FsPath(package)) == ParseSize(E.Size)) {
      E.Downloaded = true;
      ++FPendingCount;
      log(Txt::LogDownloaded);
      return false;
    }

    if (Extension(target) != ".chm" || E.FileName == "help.chm.Zzip") {
      log(Txt::LogStartDownload);
      return true;
    }

    // A versioned help file (help<version>.chm) is installed as help.chm; its version lives
    // in Client.ini rather than in the file.
    const std::string version = base.size() > 8 ? base.substr(4, base.size() - 8) : std::string();
    const std::string plain = ReplaceAll(base, version, "");
    if (!IsContainedName(plain)) return false;
    target = plain;
    prepared = std::string(kDownloadDir) + plain;
    if (isFile(target) && FChmVersion == version) {
      log(Txt::LogUpgraded);
      deleteIfPresent(prepared);
      deleteIfPresent(package);
      return false;
    }
    if (isFile(prepared) && FChmVersion == version) {
      log(Txt::LogUpgraded);
      deleteIfPresent(package);
      CopyIfAbsent(prepared, target);
      WriteIniString("ChmVersion", "Help", version);
      deleteIfPresent(prepared);
      return false;
    }
    log(Txt::LogStartDownload);
    return true;
  } catch (const std::exception&) {
    // Whatever cannot be judged is fetched again.
    return true;
  }
}

void TUpdateRun::AddHint(const std::string& Text) { view_.AddHint(Text); }

bool TUpdateRun::CopyIfAbsent(const std::string& Source, const std::string& Dest) {
  if (!IsContainedName(Source) || !IsContainedName(Dest)) {
    throw std::runtime_error("name outside the program directory: " + GbkToUtf8(Source) + " -> " +
                             GbkToUtf8(Dest));
  }
  const std::filesystem::path dest = FsPath(Dest);
  std::error_code ec;
  if (std::filesystem::is_regular_file(dest, ec)) return false;
  // Fails on a missing source and on a destination that cannot be created.
  std::filesystem::copy_file(FsPath(Source), dest, std::filesystem::copy_options::none);
  return true;
}

void TUpdateRun::WriteIniString(const std::string& Section, const std::string& Key,
                                const std::string& Value) {
  TIniFile::WriteString(FsPath("Client.ini"), Section, Key, Value);
}

}  // namespace pellucid
