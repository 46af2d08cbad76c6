// pellucidsync-publish RELEASE_DIR OUT_DIR --base-url URL [--previous OLD_DIR]...
//                      [--sign-key FILE [--expires DURATION]] [--rollout PERCENT]
//                      [--report-url URL]
//                      [--connections N]
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ListConnections.h"
#include "protocol/ListReply.h"
#include "protocol/ListReport.h"
#include "publish/Publisher.h"
#include "toolkit/CommandLine.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: pellucidsync-publish RELEASE_DIR OUT_DIR --base-url URL [--previous OLD_DIR]...\n"
    "                            [--sign-key FILE [--expires DURATION]] [--rollout PERCENT]\n"
    "                            [--report-url URL]\n"
    "                            [--connections N]\n"
    "\n"
    "Publishes a release folder: OUT_DIR/Download/update.txt and one .Zzip package per file,\n"
    "ready for a web server (HTTP) and for pellucidsync-server (TCP).\n"
    "\n"
    "  --base-url URL       absolute URL under which OUT_DIR is served (http://HOST[:PORT]/...)\n"
    "  --previous OLD_DIR   an earlier release folder (repeatable): every file that differs from\n"
    "                       its version there gets a patch from that version\n"
    "  --sign-key FILE      sign the lists with this minisign secret key (its password from\n"
    "                       $PELLUCIDSYNC_KEY_PASSWORD, else asked on the terminal)\n"
    "  --expires DURATION   how long a signed list stays valid: 30d (default), 12h, 90m, 45s\n"
    "  --rollout PERCENT    offer the release to this share of installations, 0 to 100\n"
    "  --connections N      clients keep up to N packages in flight at once, 1 to 16\n"
    "                       (default 100); each installation keeps its place as the share\n"
    "                       grows, and 0 halts the release for those not yet updated\n"
    "  --report-url URL     every run that reads this list reports its outcome there\n"
    "                       (http:// or https://, e.g. pellucidsync-server's /report)\n"
    "  -h, --help           show this text\n"
    "  -V, --version        show the version\n"
    "\n"
    "Exit status: 0 published, 1 refused or failed (the published folder is left as it was),\n"
    "2 usage error.\n";
constexpr pellucid::TOptionSpec kOptions[] = {
    {"--base-url", "a URL"},
    {"--previous", "a release folder"},
    {"--sign-key", "a key file"},
    {"--expires", "a duration such as 30d"},
    {"--rollout", "a percent from 0 to 100"},
    {"--report-url", "a URL"},
    {"--connections", "a count from 1 to 16"},
};
constexpr pellucid::TProgramSpec kProgram{"pellucidsync-publish", kUsage, PELLUCIDSYNC_VERSION,
                                          kOptions};
constexpr const char* kPasswordVariable = "PELLUCIDSYNC_KEY_PASSWORD";
constexpr std::int64_t kDefaultValidSeconds = 30 * 86400;

// The password of an encrypted key: from the environment, else asked on the terminal
// without echo.
std::string KeyPassword() {
  if (const char* fromEnvironment = std::getenv(kPasswordVariable)) return fromEnvironment;
  if (!isatty(STDIN_FILENO)) {
    throw pellucid::TSignError(std::string("the secret key is encrypted: set ") +
                               kPasswordVariable + " or run on a terminal");
  }
  std::fprintf(stderr, "Password: ");
  termios saved{};
  const bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  std::string password;
  std::getline(std::cin, password);
  if (quiet) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fprintf(stderr, "\n");
  return password;
}

std::optional<pellucid::TSigning> Signing(const std::string& keyFile, std::int64_t validSeconds) {
  if (keyFile.empty()) return std::nullopt;
  std::ifstream in(keyFile, std::ios::binary);
  if (!in) throw pellucid::TPublishError("cannot read " + keyFile);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  pellucid::TSigning signing;
  signing.Key = pellucid::ReadSecretKey(text, KeyPassword);
  signing.Now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  signing.ValidSeconds = validSeconds;
  return signing;
}

int UsageError(const std::string& reason) {
  return pellucid::Finish(pellucid::UsageError(kProgram, reason));
}

}  // namespace

int main(int argc, char** argv) {
  const pellucid::TCommandLine line =
      pellucid::ReadCommandLine(kProgram, pellucid::CommandArguments(argc, argv));
  if (line.Exit) return pellucid::Finish(*line.Exit);
  const std::vector<std::string>& positional = line.Arguments;
  const std::string baseUrl = line.Value("--base-url").value_or("");
  const std::string keyFile = line.Value("--sign-key").value_or("");
  const std::optional<std::string> expires = line.Value("--expires");
  const std::optional<std::int64_t> validSeconds =
      expires ? pellucid::ParseDuration(*expires) : kDefaultValidSeconds;
  if (positional.size() != 2) return UsageError("RELEASE_DIR and OUT_DIR are needed");
  if (baseUrl.empty()) return UsageError("--base-url is needed");
  if (const std::string fault = pellucid::BaseUrlCharacterFault(baseUrl); !fault.empty()) {
    return UsageError(fault);
  }
  if (!validSeconds) return UsageError("--expires needs a duration such as 30d");
  if (expires && keyFile.empty()) return UsageError("--expires needs --sign-key");
  const std::optional<std::string> rolloutText = line.Value("--rollout");
  const pellucid::TRollout rollout =
      rolloutText ? pellucid::ReadRolloutPercent(*rolloutText) : pellucid::TRollout{};
  if (rollout.State == pellucid::TRollout::TState::Unreadable) {
    return UsageError("--rollout needs a percent from 0 to 100");
  }
  const std::string reportUrl = line.Value("--report-url").value_or("");
  if (!reportUrl.empty()) {
    if (const std::string fault = pellucid::ReportUrlFault(reportUrl); !fault.empty()) {
      return UsageError("--report-url: " + fault);
    }
  }
  const std::optional<std::string> connectionsText = line.Value("--connections");
  const std::optional<int> connections =
      connectionsText ? pellucid::ReadConnections(*connectionsText) : 1;
  if (!connections) return UsageError("--connections needs a count from 1 to 16");
  std::vector<std::filesystem::path> previous;
  for (const auto& [name, value] : line.Options) {
    if (name == "--previous") previous.emplace_back(value);
  }
  try {
    const pellucid::TPublishResult result = pellucid::PublishRelease(
        positional[0], positional[1], baseUrl, Signing(keyFile, *validSeconds), rollout.Percent,
        previous, 0, reportUrl, *connections);
    for (const std::string* warning : {&result.TcpFormSkipped, &result.HttpOnly}) {
      if (!warning->empty())
        std::fprintf(stderr, "pellucidsync-publish: warning: %s\n", warning->c_str());
    }
    std::string offers;
    for (const std::string& name : result.ReplyOffers) offers += (offers.empty() ? "" : " ") + name;
    std::printf(
        "published %d %s (%ju bytes of packages) into %s/Download%s; update.txt %ju bytes, "
        "TCP list %zu of %zu bytes: the list reply holds %s and names %s\n",
        result.Files, result.Files == 1 ? "file" : "files", result.PackageBytes,
        positional[1].c_str(), keyFile.empty() ? "" : ", signed", result.ListBytes,
        result.ReplyListBytes, result.ReplyRoom, result.ReplyHoldsList ? "the list" : "no entry",
        offers.c_str());
    if (!previous.empty()) {
      std::printf("%d %s, %ju bytes, against %ju bytes of the packages of the same files\n",
                  result.Patches, result.Patches == 1 ? "patch" : "patches", result.PatchBytes,
                  result.PatchedPackageBytes);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pellucidsync-publish: %s\n", e.what());
    return 1;
  }
  return 0;
}
