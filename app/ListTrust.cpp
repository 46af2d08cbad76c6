// What proves a list and a package: the list's signature and freshness against the key in
// Client.ini, and the SHA-256 the list gives for each package.
#include <ctime>
#include <filesystem>
#include <system_error>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "sign/Sha256.h"
#include "sign/SignedList.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"
#include "toolkit/IniFile.h"

namespace pellucid {

namespace {

// The entry of Client.ini that keeps the highest serial accepted so far, carried from one run to
// the next.
constexpr const char* kSerialKey = "ListSerial";

// Converted to GBK once, on first use, and shared by every read and write of the section.
const std::string& OnlineSection() {
  static const std::string section = Utf8ToGbk("在线升级");
  return section;
}

Txt RefusalText(TListVerdict verdict) {
  switch (verdict) {
    case TListVerdict::Unsigned:
      return Txt::ListUnsigned;
    case TListVerdict::RolledBack:
      return Txt::ListRolledBack;
    case TListVerdict::Expired:
      return Txt::ListExpired;
    // Verdicts without a text of their own are shown as a bad signature.
    default:
      return Txt::ListBadSignature;
  }
}

}  // namespace

// A missing key gives an empty string, which turns the list check off in AcceptList.
void TUpdateRun::ReadListKey(const TIniFile& ini) {
  FListKey = ini.ReadString(OnlineSection(), "PublicKey", "");
}

// Without a configured key each list is accepted. With one, a key that cannot be read refuses the
// list rather than skipping the check. Refusals go through one lambda that records the failure,
// logs it, shows the box and returns false; closing the run is left to the caller.
bool TUpdateRun::AcceptList(std::string_view list, std::string_view signatureFile) {
  if (FListKey.empty()) return true;
  const auto refuse = [this](Txt text) {
    Fail("the update list was refused: " + GbkToUtf8(TranslateText(Builtin(text))));
    AddHint(TranslateText(Builtin(text)));
    view_.Ask({TranslateText(Builtin(text)) + TranslateText(Builtin(Txt::WillExit)),
               TranslateText(Builtin(Txt::GetListCaption)), TBoxIcon::Error, TBoxButtons::Ok});
    return false;
  };
  const std::optional<TPublicKey> key = ReadPublicKey(FListKey);
  if (!key) return refuse(Txt::ListKeyInvalid);

  const std::string recorded =
      TIniFile(FsPath("Client.ini")).ReadString(OnlineSection(), kSerialKey, "0");
  // A missing or malformed serial counts as 0.
  const std::int64_t highest = WholeNumber<std::int64_t>(recorded).value_or(0);
  const TListCheck check = CheckSignedList(*key, list, signatureFile, highest,
                                           static_cast<std::int64_t>(std::time(nullptr)));
  if (check.Verdict != TListVerdict::Accepted) return refuse(RefusalText(check.Verdict));
  // Written only after acceptance and only upwards: with 7 recorded, a list of serial 9 stores 9,
  // while another of serial 7 leaves the file alone.
  if (check.Serial > highest) {
    WriteIniString(OnlineSection(), kSerialKey, std::to_string(check.Serial));
  }
  return true;
}

// An entry without a hash passes. If no hash can be computed from the file, that counts as a
// mismatch, and the package is deleted.
bool TUpdateRun::PackageMatches(const TUpdate& E, const std::filesystem::path& package) {
  if (E.PackageHash.empty()) return true;
  const std::optional<std::string> hash = Sha256FileHex(package);
  if (hash && SameSha256(E.PackageHash, *hash)) return true;
  RejectPackage(E, package);
  return false;
}

void TUpdateRun::RejectPackage(const TUpdate& E, const std::filesystem::path& package) {
  std::error_code ec;
  // The error code keeps a failed removal from throwing; the hint is logged either way.
  std::filesystem::remove(package, ec);
  AddHint(E.FileName + TranslateText(Builtin(Txt::LogHashMismatch), '0'));
}

// Without a listed hash the entry is downloaded at once; otherwise it is queued, and Downloaded
// stays unset until SettlePackageChecks has its verdict.
void TUpdateRun::PackageReceived(std::size_t index, const std::filesystem::path& package) {
  if (index >= FUpdateList.size()) return;
  TUpdate& entry = FUpdateList[index];
  if (entry.PackageHash.empty()) {
    entry.Downloaded = true;
  } else {
    FPackageChecks.Add(index, package, entry.PackageHash);
  }
}

bool TUpdateRun::SettlePackageChecks() {
  const std::optional<std::vector<TPackageChecks::TCheck>> verdicts =
      FPackageChecks.TakeIfSettled();
  // Checks are still running: nothing has been changed, and the caller has to ask again.
  if (!verdicts) return false;
  for (const TPackageChecks::TCheck& check : *verdicts) {
    TUpdate& entry = FUpdateList[check.Index];
    if (check.Matches) {
      entry.Downloaded = true;
    } else {
      RejectPackage(entry, check.Package);
      LogDownloadFailed(entry.FileName, "the package's hash differs from the list's");
      Fail(GbkToUtf8(entry.FileName) + ": the package's hash differs from the list's");
    }
  }
  return true;
}

// Here a missing hash means no match, the reverse of PackageMatches: without one, nothing proves
// that the installed file is the listed one.
bool TUpdateRun::InstalledFileMatches(const TUpdate& E, const std::filesystem::path& target) {
  if (E.FileHash.empty()) return false;
  const std::optional<std::string> hash = InstalledHash(target);
  return hash && SameSha256(E.FileHash, *hash);
}

}  // namespace pellucid
