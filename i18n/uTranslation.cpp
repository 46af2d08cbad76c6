#include "i18n/uTranslation.h"
#include "config/ClientConfig.h"

#include <dlfcn.h>

#include <QLoggingCategory>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "i18n/BuiltinTexts.h"
#include "i18n/LibraryMessage.h"
#include "i18n/uTransConst.h"
#include "toolkit/Decimal.h"
#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/VersionResource.h"
#include "toolkit/uSDK.h"

namespace pellucid {

TLangInfo LangInfo;

namespace {

// The user sees no failure of the language start-up (the built-in texts are shown); the
// reason goes to the diagnostic output for whoever installs a language.
Q_LOGGING_CATEGORY(lcI18n, "pellucidsync.i18n")

using TransFunc = void (*)(const char* src, const char** out);

constexpr const char* kExportNames[] = {"GetTransNoToMsgInfo",  "GetTransNoToErrInfo",
                                        "GetTransNoToDictInfo", "GetTransMsgInfo",
                                        "GetTransErrInfo",      "GetTransDictInfo"};
// The order must match kExportNames, because the loader stores the address of name i in
// entries[i]. kExportCount comes last so that it equals the number of names.
enum ExportIndex : std::size_t { kNoToMsg, kNoToErr, kNoToDict, kMsg, kErr, kDict, kExportCount };

// A longer answer is not a translation of a text shown in a box or a log line; the library is
// faulty, so the built-in text stays.
constexpr std::size_t kMaxAnswer = 64 * 1024;
// The library file is mapped by the loader anyway; a resource image beyond this is not read.
constexpr std::uintmax_t kMaxLibraryImage = 256ull * 1024 * 1024;

struct TLibraryState {
  std::filesystem::path programDir;
  std::string programFile;
  void* hTransLib = nullptr;
  std::array<TransFunc, kExportCount> entries{};
  std::string image;  // the library file's bytes, for its string and picture resources
};

// A static inside the function is constructed on first use, so callers do not depend on the order
// in which globals are initialised.
TLibraryState& State() {
  static TLibraryState state;
  return state;
}

struct TTableState {
  std::span<const TTransConst> table = TransConstTable;
  std::optional<std::unordered_map<std::string, std::size_t>> index;  // built on first lookup
};

TTableState& TableState() {
  static TTableState state;
  return state;
}

std::filesystem::path ClientIniPath() { return ResolveName(State().programDir, "Client.ini"); }

// With an empty name this is the locales folder itself, otherwise the library inside it.
std::filesystem::path LocalesPath(const std::string& dllName) {
  return ResolveName(State().programDir, dllName.empty() ? "locales" : "locales\\" + dllName);
}

std::string ProgramFileName() {
  const std::string_view path = TrimControls(State().programFile);
  const std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Returns no bytes when the size cannot be read, exceeds the limit, or the file does not open. The
// size is checked before reading, so an oversized file is never brought into memory.
std::string ReadLibraryImage(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxLibraryImage) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Calls an export in the library's call form and copies its answer at once; the library
// owns the answer and it is never freed here. A missing export fails like a bad call would.
std::string CallExport(ExportIndex index, const std::string& src) {
  const TransFunc fn = State().entries[index];
  if (fn == nullptr) throw std::runtime_error(kExportNames[index]);
  // Starts as null so that an export that never writes its answer is recognised and counts as an
  // empty one.
  const char* out = nullptr;
  fn(src.c_str(), &out);
  if (out == nullptr) return {};
  // Looks at no more than 65537 bytes: an answer of 65536 bytes still passes, and one without an
  // end in that range is dropped.
  const std::size_t length = strnlen(out, kMaxAnswer + 1);
  if (length > kMaxAnswer) return {};
  return std::string(out, length);
}

std::string TrimmedPiece(std::string_view s, std::uint8_t n) {
  return std::string(TrimControls(GetPiece(s, ']', n)));
}

// The error report [n][t][d], in which Work follows the stage reached.
std::string TranslateErrorReport(const std::string& ErrInfo, std::string& Work) {
  std::string w = ErrInfo;
  // With a single delimiter the fields fall on even pieces: "[7][text][details]" becomes
  // "]7]]text]]details]", whose piece 2 is "7", piece 4 "text" and piece 6 "details". The odd
  // pieces are the empty gaps between the brackets.
  for (char& c : w) {
    if (c == '[') c = ']';
  }
  // TranslateText returns Work when a later call throws, so it is updated before each such call.
  Work = w;
  const std::string number = TrimmedPiece(w, 2);
  std::string errText = CallExport(kErr, number);
  // A number the library does not know keeps the text that came with the report.
  if (errText.empty()) errText = TrimmedPiece(w, 4);
  std::string details = TrimmedPiece(w, 6);
  Work = details;
  const std::string& marker = Builtin(Txt::RelatedParameters);
  if (FindGbkText(details, marker) != std::string::npos) {
    details = CallExport(kMsg, marker) + details.substr(std::min(marker.size(), details.size()));
    Work = details;
  }
  return "[" + number + "][" + errText + "]\r\n[" + details + "]";
}

}  // namespace

bool TranslationActive() {
  return LangInfo.Loaded && !LangInfo.DllName.empty() && LangInfo.LType != kBuiltinLType;
}

// Kind picks the export: '0' for messages, '1' for a bracketed error report in ErrInfo, '2' for
// dictionary words, anything else for errors. An empty answer or an exception gives back Work,
// which starts as ErrInfo if there is one and as Text otherwise.
std::string TranslateText(const std::string& Text, char Kind, const std::string& ErrInfo) {
  std::string Work = ErrInfo.empty() ? Text : ErrInfo;
  if (!TranslationActive()) return Work;
  try {
    std::string P;
    switch (Kind) {
      case '0':
        P = CallExport(kMsg, Text);
        break;
      case '1':
        P = TranslateErrorReport(ErrInfo, Work);
        break;
      case '2':
        P = CallExport(kDict, Text);
        break;
      default:
        P = CallExport(kErr, Text);
        break;
    }
    return P.empty() ? Work : P;
  } catch (...) {
    return Work;
  }
}

// Has to run before anything touches Client.ini or the locales folder, as their paths are resolved
// against programDir on each use.
void SetProgramLocation(const std::string& programDir, const std::string& programFile) {
  State().programDir = std::filesystem::path(programDir);
  State().programFile = programFile;
}

void ReadLanguageSettings() {
  const TLanguageConfig language = ReadClientConfigFile(ClientIniPath()).Language;
  const TClientConfigWriter writer(ClientIniPath());
  LangInfo.LType = language.LType;
  LangInfo.iLimitShow = WholeNumber<std::int32_t>(language.iLimitShow.value_or("0")).value_or(0);
  if (language.iLimitShow.value_or("").empty()) writer.WriteLimitShow("0");

  LangInfo.DllName.clear();
  if (LangInfo.LType != kBuiltinLType) {
    const std::string name = "VQZRes" + std::to_string(LangInfo.LType) + ".dll";
    std::error_code ec;
    if (std::filesystem::is_regular_file(LocalesPath(name), ec)) LangInfo.DllName = name;
  }

  const std::string version = TToolKit::GetFileVersion(LocalesPath(LangInfo.DllName).string());
  const std::optional<std::int32_t> build =
      WholeNumber<std::int32_t>(TToolKit::GetField(version, 3, '.'));
  if (!build) throw std::runtime_error("language library version " + version);
  // The trading client of this release is built for the built-in language only.
  if (*build > 12 && ProgramFileName().find("Sorvantdesk") != std::string::npos) {
    LangInfo.LType = kBuiltinLType;
    writer.WriteLType(kBuiltinLType);
  }
}

bool LoadLanguageLibrary() {
  try {
    ReadLanguageSettings();
    if (LangInfo.DllName.empty()) {
      if (LangInfo.LType != kBuiltinLType) {
        qCWarning(lcI18n, "no locales/VQZRes%d.dll: built-in language", LangInfo.LType);
      }
      return false;
    }
    const std::filesystem::path path = LocalesPath(LangInfo.DllName);
    TLibraryState& state = State();
    state.hTransLib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (state.hTransLib == nullptr) {
      qCWarning(lcI18n, "language library not loaded: %s", dlerror());
      return false;
    }
    for (std::size_t i = 0; i < kExportCount; ++i) {
      state.entries[i] = reinterpret_cast<TransFunc>(dlsym(state.hTransLib, kExportNames[i]));
    }
    state.image = ReadLibraryImage(path);
    if (state.entries[kNoToMsg] == nullptr) {
      qCWarning(lcI18n, "language library %s lacks %s: built-in language", path.c_str(),
                kExportNames[kNoToMsg]);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    qCWarning(lcI18n, "language settings: %s: built-in language", e.what());
    return false;
  } catch (...) {
    qCWarning(lcI18n, "language settings failed: built-in language");
    return false;
  }
}

// May be called repeatedly or without a loaded library, which counts as success. The entries are
// cleared first because they point into code that dlclose may unmap.
bool FreeLanguageLibrary() {
  TLibraryState& state = State();
  state.entries = {};
  state.image.clear();
  if (state.hTransLib == nullptr) return true;
  const bool released = dlclose(state.hTransLib) == 0;
  state.hTransLib = nullptr;
  return released;
}

void StartLocalization(const std::string& programDir, const std::string& programFile) {
  SetProgramLocation(programDir, programFile);
  // Reset before loading, since ReadLanguageSettings fills in the other fields. Loaded is set only
  // once the whole load has returned, so no translation starts halfway through.
  LangInfo = TLangInfo{};
  LangInfo.Loaded = LoadLanguageLibrary();
}

void StopLocalization() {
  FreeLanguageLibrary();
  LangInfo.DllName.clear();
  LangInfo.Loaded = false;
}

std::unordered_map<std::string, std::size_t> BuildTransConstIndex(
    std::span<const TTransConst> table) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t row = 0; row < table.size(); ++row) {
    const std::string key = NormaliseTransKey(table[row].Key);
    // Rows that hold no key are unused; they must not answer a lookup of an empty key.
    if (!key.empty()) index.try_emplace(key, row);
  }
  return index;
}

// Applied both to the table's keys and to the key asked for, so ".Caption" from the window code
// finds ".caption" in the table.
std::string NormaliseTransKey(std::string_view Key) { return AsciiUpper(TrimControls(Key)); }

// Only a view is stored: the caller's rows must outlive their use here. The index is dropped
// because it holds row positions of the previous table.
void UseTransConstTable(std::span<const TTransConst> table) {
  TTableState& state = TableState();
  state.table = table;
  state.index.reset();
}

// "Pellucidsync.frmMain.btn2.Caption" leads to row 980 of the default table, whose ResId "980" is
// the number of the string read from the library image. Any failure on the way returns Default.
std::string LookupTransConst(const std::string& Key, const std::string& Default) {
  if (!TranslationActive()) return Default;
  try {
    TTableState& table = TableState();
    if (!table.index) table.index = BuildTransConstIndex(table.table);
    const auto found = table.index->find(NormaliseTransKey(Key));
    if (found == table.index->end()) return Default;
    const std::int32_t number =
        WholeNumber<std::int32_t>(table.table[found->second].ResId).value_or(0);
    // String numbers in a resource table are 16 bits wide, so anything outside 0 to 65535 cannot
    // name one.
    if (number < 0 || number > std::numeric_limits<std::uint16_t>::max()) return Default;
    const std::string text = ReadLibraryMessage(State().image, static_cast<std::uint32_t>(number));
    return text.empty() ? Default : text;
  } catch (...) {
    return Default;
  }
}

std::optional<std::string> LibraryResource(const std::string& ResName, const std::string& ResType) {
  try {
    if (State().image.empty()) return std::nullopt;
    return ReadNamedResource(State().image, ResType, ResName);
  } catch (...) {
    return std::nullopt;
  }
}

// Without the delimiter the result is empty, not the whole text; GetPiece has to allow for that.
std::string TextBefore(std::string_view S, char Delimiter) {
  const std::size_t pos = FindGbkChar(S, Delimiter);
  return pos == std::string_view::npos ? std::string() : std::string(S.substr(0, pos));
}

std::string TextAfter(std::string_view S, char Delimiter) {
  const std::size_t pos = S.find(Delimiter);
  return pos == std::string_view::npos ? std::string() : std::string(S.substr(pos + 1));
}

// Pieces count from 1. The delimiter added at the end lets TextBefore find the last piece: "a.b"
// becomes "a.b.", piece 2 is "b", and piece 3 or any later one is empty, as is piece 0.
std::string GetPiece(std::string_view S, char Delimiter, std::uint8_t N) {
  if (N == 0) return {};
  std::string T = std::string(S) + Delimiter;
  for (std::uint8_t i = 1; i < N; ++i) T = TextAfter(T, Delimiter);
  return TextBefore(T, Delimiter);
}

}  // namespace pellucid
