// The English language library: answers the updater's built-in texts (GBK) in English.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace {

// One English text per built-in text; a new built-in text fails to compile until it has one.
namespace english {
// The names in this namespace must equal the ids in BuiltinTexts.inc, because the table below
// forms english::id from each of them. The wording is free, but renaming a constant breaks the
// build.
constexpr const char* UpgradeHint = "Upgrade notice";
constexpr const char* MustStartFromClient =
    "The online upgrade must be started from the client's menu!";
constexpr const char* ConfigMissing = "The configuration file does not exist!";
constexpr const char* OperationHint = "Notice";
constexpr const char* ColumnFileName = "File name";
constexpr const char* ColumnSize = "Size";
constexpr const char* ColumnVersion = "Version";
constexpr const char* OnlineUpgrade = "Online Upgrade";
constexpr const char* FetchingList = "Fetching the list of upgrade files...";
// The space at the end is part of the text and is handed out as written, as in the other texts
// that end in a colon and a space.
constexpr const char* Downloading = "Downloading: ";
constexpr const char* Cancel = "Cancel";
constexpr const char* LogOtherClient = ": other client type, not downloaded.";
constexpr const char* LogUpgraded = ": already upgraded, not downloaded.";
constexpr const char* LogPrepared = ": already prepared, not downloaded.";
constexpr const char* LogDownloaded = ": already downloaded, not downloaded again.";
constexpr const char* LogStartDownload = ": download started.";
constexpr const char* ConfirmQuit = "The upgrade is not complete yet. Do you really want to quit?";
constexpr const char* ListReceived = "The upgrade list has been received!";
constexpr const char* NothingToUpgrade = "There are no files to upgrade; the upgrade ends!";
constexpr const char* Error = "Error";
// Follows "Error:<reason>." in the fetch-error box, hence the leading space.
constexpr const char* WillExit = " The online upgrade will now quit.";
constexpr const char* GetListCaption = "Fetching the upgrade list";
constexpr const char* DownloadsComplete = "All files have been downloaded!";
constexpr const char* StartUnpacking = "Unpacking...";
// The %s stands for the file name and has to survive any rewording.
constexpr const char* DownloadFailedFmt = "Downloading the file %s failed!";
constexpr const char* ConnectionLost = "Connection lost";
constexpr const char* CertificateRefused = "The server's certificate was refused";
constexpr const char* ProxyRefused = "The proxy refused the request";
constexpr const char* NetworkPoorExit =
    "Your network connection is poor or the upgrade server is down; the online upgrade will quit. "
    "Please try again outside trading hours.";
// The run puts " < name > " between these two.
constexpr const char* ConnectErrorDownload = "Connection error! Downloading";
constexpr const char* ConnectErrorFailed =
    "failed! The network connection may be poor or the upgrade server may be down; please try "
    "again outside trading hours.";
constexpr const char* CreateFileError = "Cannot create the file: ";
constexpr const char* WriteFileError = "Cannot write the file: ";
constexpr const char* UnpackingFile = "Unpacking the file: ";
// The leading space and colon belong to the text; nothing in this library trims or joins its
// answers.
constexpr const char* UnpackFailed = " : unpacking failed!";
constexpr const char* UnpackCaption = "Unpacking files";
constexpr const char* UnpackDone = "Unpacking complete!";
constexpr const char* ForceUpgradeQuestion =
    "Not all upgrade files are ready; forcing the upgrade may mix versions. Upgrade anyway?";
constexpr const char* NoFilesToUpgrade = "No files to upgrade were found; the upgrade ends.";
constexpr const char* StartingUpgrader = "Starting the upgrader...";
constexpr const char* HandOverLine1 =
    "The upgrade files have been downloaded; the client program must be closed for the update!";
constexpr const char* HandOverLine2 = "After closing the client program, click [OK] to continue;";
constexpr const char* HandOverLine3 =
    "Click [Cancel] to quit the online upgrade; after closing the client you can run Upgrade.exe "
    "yourself to update the program.";
constexpr const char* RelatedParameters = "Parameters";
constexpr const char* ButtonOk = "OK";
constexpr const char* ButtonYes = "Yes";
constexpr const char* ButtonNo = "No";
constexpr const char* LogHashMismatch = ": hash mismatch, deleted, not unpacked.";
constexpr const char* ListUnsigned = "The update list is not signed; it is refused!";
constexpr const char* ListBadSignature = "The update list's signature is not valid; it is refused!";
constexpr const char* ListRolledBack =
    "The update list is older than one accepted before; it is refused!";
constexpr const char* ListExpired = "The update list has expired; it is refused!";
constexpr const char* ListKeyInvalid =
    "PublicKey in Client.ini is not a valid public key; the update list is refused!";
constexpr const char* LogLargerThanServer =
    ": the local file is larger than the server's, downloading it again from the start.";
constexpr const char* LogNoResume =
    ": the server does not resume downloads, downloading it again from the start.";
constexpr const char* LogNotOfferedYet =
    "This release is not offered to this installation yet; nothing is updated: ";
constexpr const char* LogInstallIdUnsaved =
    "The installation's identity cannot be written to Client.ini; it holds for this run only: ";
constexpr const char* LogMaxRateInvalid = "MaxRate in Client.ini is not a rate; no cap applies: ";
constexpr const char* DiskFull = "Not enough disk space: ";
constexpr const char* AnotherRunActive = "Another upgrade is running; this one quits.";
constexpr const char* LogListUnreadable = "The update list cannot be read: ";
// The run fills in the seconds left, the try and the most tries, in this order.
constexpr const char* ServerBusyFmt = "The server is busy; trying again in %s s (try %s of %s)";
}  // namespace english

// Pairs a built-in text with its English form. Both pointers refer to string literals, so entries
// own nothing and need no release.
struct TEntry {
  const char* chinese;  // UTF-8
  const char* english;
};

// The rows stand in the order of BuiltinTexts.inc, the list that also makes the Txt enum, so a
// row's index equals the numeric value of its Txt. A text inserted in the middle of the list
// shifts every later number; one added at the end leaves the earlier numbers as they were.
constexpr TEntry kEntries[] = {
#define BUILTIN_TEXT(id, text) {text, english::id},
#include "i18n/BuiltinTexts.inc"
#undef BUILTIN_TEXT
};

// GBK built-in text -> English, keyed by the conversion that makes the updater's own built-in
// texts, so that the keys match byte for byte; the English texts are literals, so answers stay
// valid.
const std::unordered_map<std::string, const char*>& Dictionary() {
  // Built on the first lookup and kept afterwards, so the conversion to GBK is paid for once.
  static const auto dictionary = [] {
    std::unordered_map<std::string, const char*> map;
    // emplace keeps the entry already there: if two ids share the same built-in text, the English
    // text of the earlier one answers for both.
    for (const TEntry& e : kEntries) map.emplace(pellucid::Utf8ToGbk(e.chinese), e.english);
    return map;
  }();
  return dictionary;
}

// Looks a text up by its exact bytes, with no trimming or case folding, so a text that differs by
// one space is not found. The caller gets a pointer to a literal of this library: it must not free
// it, and must copy it if it is to outlast the unloading of the library.
void Answer(const char* src, const char** out) {
  if (out == nullptr) return;
  *out = "";
  // The answer is already set to an empty string at this point, so a null src yields a readable
  // result. Without this return, the lookup would build a std::string from a null pointer.
  if (src == nullptr) return;
  const auto found = Dictionary().find(src);
  // A text that is not found keeps the empty answer. TranslateText takes that as "no translation"
  // and shows its own text instead.
  if (found != Dictionary().end()) *out = found->second;
}

// The numbered forms answer by position in the built-in table.
void AnswerByNumber(const char* src, const char** out) {
  if (out == nullptr) return;
  *out = "";
  if (src == nullptr) return;
  // The number arrives as decimal text, because the numbered exports share the signature of the
  // text ones.
  const std::optional<std::int32_t> number = pellucid::WholeNumber<std::int32_t>(src);
  // "0" answers with the first row. A negative number, one equal to the row count or beyond it,
  // and a text that is not a number all keep the empty answer.
  if (number && *number >= 0 && static_cast<std::size_t>(*number) < std::size(kEntries)) {
    *out = kEntries[*number].english;
  }
}

}  // namespace

extern "C" {

// C linkage keeps the name unmangled, so that dlsym finds it under the string in kExportNames, and
// the visibility attribute exports it even in a build that hides symbols by default. The
// parameters must stay in step with TransFunc in the updater: dlsym returns a bare address, so no
// compiler or loader would notice a difference.
__attribute__((visibility("default"))) void GetTransMsgInfo(const char* src, const char** out) {
  Answer(src, out);
}
// Messages, errors and dictionary words share one dictionary here, so the three text exports give
// the same answer to the same src.
__attribute__((visibility("default"))) void GetTransErrInfo(const char* src, const char** out) {
  Answer(src, out);
}
__attribute__((visibility("default"))) void GetTransDictInfo(const char* src, const char** out) {
  Answer(src, out);
}
// The updater requires this export when it loads the library: without it the library is turned
// down and the built-in language stays, even if the other five are present.
__attribute__((visibility("default"))) void GetTransNoToMsgInfo(const char* src, const char** out) {
  AnswerByNumber(src, out);
}
// As with the text forms, the kind makes no difference: the three numbered exports read the same
// table.
__attribute__((visibility("default"))) void GetTransNoToErrInfo(const char* src, const char** out) {
  AnswerByNumber(src, out);
}
__attribute__((visibility("default"))) void GetTransNoToDictInfo(const char* src,
                                                                 const char** out) {
  AnswerByNumber(src, out);
}

}  // extern "C"
