#pragma once
// How a run ended and why: one end, one typed cause from the table, and the detail that
// only the moment knows (a file's name, a server's words).
#include <cstdint>
#include <string>
#include <string_view>

namespace pellucid {

enum class TRunEnd {
  UpgraderStarted,
  NothingToDo,  // every listed file was judged current, or the release is not offered yet
  Failed,       // a list, a package or a step failed; see the cause
  Cancelled,    // the user cancelled or declined the hand-over
};

enum class TCause : std::uint8_t {
  None,
  // the list
  ListNotFetched,
  ListRefused,
  ListUnreadable,
  ListNamesNoFile,
  NoFileForClient,
  NotOffered,
  AllCurrent,
  // the packages
  CannotStore,
  PackageFailed,
  PackageHashDiffers,
  ConnectionEnded,
  UnpackFailed,
  // the end
  ForcedUpgradeDeclined,
  HandOverDeclined,
  UserCancelled,
  UpgraderMissing,
  UpgraderNotStarted,
  EndedBeforeHandOver,
  UnknownTransport,
  DownloadDirUnusable,
};

// The cause's stable name, for logs and reports ("list-not-fetched").
std::string_view CauseCode(TCause cause);
// True for a name CauseCode gives: what a collector takes from a report.
bool IsCauseCode(std::string_view code);

struct TRunCause {
  TCause Cause = TCause::None;
  std::string File{};    // the file it concerns (GBK), when one does
  std::string Detail{};  // what the moment adds (UTF-8)

  // The text the run log and the terminal's last line show (UTF-8).
  std::string Text() const;
};

struct TRunOutcome {
  TRunEnd End = TRunEnd::Failed;
  TRunCause Cause{};
};

}  // namespace pellucid
