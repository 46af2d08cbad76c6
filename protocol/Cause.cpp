#include <array>

#include "protocol/Cause.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

struct TCauseRow {
  TCause Cause;
  std::string_view Code;
  // "{file}" and "{detail}" stand for the cause's file and detail.
  std::string_view Text;
};

constexpr std::array<TCauseRow, 21> kCauses = {{
    {TCause::None, "none", ""},
    {TCause::ListNotFetched, "list-not-fetched", "the update list could not be fetched: {detail}"},
    {TCause::ListRefused, "list-refused", "the update list was refused: {detail}"},
    {TCause::ListUnreadable, "list-unreadable", "the update list cannot be read: {detail}"},
    {TCause::ListNamesNoFile, "list-names-no-file", "the update list names no file"},
    {TCause::NoFileForClient, "no-file-for-client",
     "no file of the update list is for this client"},
    {TCause::NotOffered, "not-offered", "the release is not offered to this installation yet"},
    {TCause::AllCurrent, "all-current", "every listed file is current"},
    {TCause::CannotStore, "cannot-store", "cannot store {file}"},
    {TCause::PackageFailed, "package-failed", "{file}: {detail}"},
    {TCause::PackageHashDiffers, "package-hash-differs",
     "{file}: the package's hash differs from the list's"},
    {TCause::ConnectionEnded, "connection-ended", "the connection to the update server ended"},
    {TCause::UnpackFailed, "unpack-failed", "{file}: cannot be unpacked: {detail}"},
    {TCause::ForcedUpgradeDeclined, "forced-upgrade-declined",
     "packages were missing and the forced upgrade was declined"},
    {TCause::HandOverDeclined, "hand-over-declined", "the hand-over was declined"},
    {TCause::UserCancelled, "user-cancelled", "the user cancelled the update"},
    {TCause::UpgraderMissing, "upgrader-missing", "Upgrade.exe is missing"},
    {TCause::UpgraderNotStarted, "upgrader-not-started", "Upgrade.exe could not be started"},
    {TCause::EndedBeforeHandOver, "ended-before-hand-over", "the run ended before the hand-over"},
    {TCause::UnknownTransport, "unknown-transport",
     "Client.ini names no known transport: {detail}"},
    {TCause::DownloadDirUnusable, "download-dir-unusable",
     "the download directory cannot be used: {detail}"},
}};

const TCauseRow& RowOf(TCause cause) {
  for (const TCauseRow& row : kCauses) {
    if (row.Cause == cause) return row;
  }
  return kCauses.front();
}

void ReplaceFirst(std::string& text, std::string_view mark, const std::string& value) {
  const std::size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), value);
}

}  // namespace

std::string_view CauseCode(TCause cause) { return RowOf(cause).Code; }

bool IsCauseCode(std::string_view code) {
  for (const TCauseRow& row : kCauses) {
    if (row.Code == code) return true;
  }
  return false;
}

std::string TRunCause::Text() const {
  std::string text(RowOf(Cause).Text);
  ReplaceFirst(text, "{file}", GbkToUtf8(File));
  ReplaceFirst(text, "{detail}", Detail);
  return text;
}

}  // namespace pellucid
