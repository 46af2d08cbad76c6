#pragma once
// What a run tells its collector when it ends: one JSON object per run, with no user name, no
// path outside the program directory and no host name of the desk.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/Cause.h"

namespace pellucid {

// Bump when a field changes meaning; collectors refuse versions they do not know.
inline constexpr int kReportFormat = 1;
// The detail is cut at this many bytes (on a UTF-8 boundary).
inline constexpr std::size_t kMaxReportDetail = 512;
// Stages timed, in the order of their numbers (list to launch).
inline constexpr std::size_t kTimedStages = 5;

struct TOutcomeReport {
  std::string Id{};         // 32 hex digits, new for each report: a resent one is stored once
  std::int64_t Time = 0;    // seconds since 1970, when the run ended
  std::string InstallId{};  // as the staged rollout makes it
  std::string Release{};    // the digest of the list's release; empty when none was read
  std::int64_t Serial = 0;  // of a signed list the run accepted; 0 otherwise
  TRunOutcome Outcome{};
  std::string Detail{};     // the outcome's text, as ReportDetail leaves it
  std::string Transport{};  // "http" or "tcp"
  std::int64_t FetchedBytes = 0;
  std::int64_t FullBytes = 0;  // the listed sizes of the packages those bytes stand for
  int PatchedFiles = 0;
  int WholeFiles = 0;  // packages received whole
  std::array<std::int64_t, kTimedStages> StageMs{};
  std::string Version{};  // the updater's
  // Whether the files the previous run handed over are installed, as this run's planning of
  // the same release judges them: "took" or "not_taken"; empty when there is none to judge.
  std::string PreviousHandOver{};
};

// What a report must not tell of the desk it comes from.
struct TDeskPrivacy {
  std::string AppDir{};  // the program directory, absolute
  std::string Home{};
  std::string User{};
  std::string Host{};
};
// This desk's, for the program directory appDir.
TDeskPrivacy ThisDesk(const std::string& appDir);

// The cause's text with the program directory made relative, the home directory "~", and the
// user's and the host's names replaced.
std::string ReportDetail(const TRunCause& cause, const TDeskPrivacy& desk);

// "upgrader_started", "nothing_to_do", "not_offered", "cancelled" or "failed": a release not
// offered to the installation is told apart from one with nothing to do.
std::string_view OutcomeName(const TRunOutcome& outcome);

// The report as one line of compact JSON (UTF-8).
std::string ReportJson(const TOutcomeReport& report);

// A new report identity: 16 random bytes as hex.
std::string NewReportId();

}  // namespace pellucid
