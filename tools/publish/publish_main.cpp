// pellucidsync-publish RELEASE_DIR OUT_DIR --base-url URL [--sign-key FILE [--expires DURATION]]
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/Publisher.h"

namespace {

constexpr const char* kUsage =
    "usage: pellucidsync-publish RELEASE_DIR OUT_DIR --base-url URL "
    "[--sign-key FILE [--expires DURATION]]\n";
constexpr const char* kPasswordVariable = "PELLUCIDSYNC_KEY_PASSWORD";
// 2592000 seconds, used when --expires is absent.
constexpr std::int64_t kDefaultValidSeconds = 30 * 86400;

// The password of an encrypted key: from the environment, else asked on the terminal
// without echo.
std::string KeyPassword() {
  // A variable that is set but empty counts as an empty password and suppresses the prompt.
  if (const char* fromEnvironment = std::getenv(kPasswordVariable)) return fromEnvironment;
  // Without this test, piped input would be taken as the password, or a run without a user would
  // wait for one.
  if (!isatty(STDIN_FILENO)) {
    throw pellucid::TSignError(std::string("the secret key is encrypted: set ") +
                               kPasswordVariable + " or run on a terminal");
  }
  // The prompt goes to stderr, which keeps stdout for the report.
  std::fprintf(stderr, "Password: ");
  termios saved{};
  // Remembers whether the settings could be read: saved may be written back only if tcgetattr
  // filled it.
  const bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    // Only echo is switched off; line editing stays, so the user can still correct a typing
    // mistake.
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  std::string password;
  std::getline(std::cin, password);
  // The terminal keeps its settings after the program ends, so echo has to be restored before
  // returning.
  if (quiet) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // The Enter key was not echoed, so the line break is written here.
  std::fprintf(stderr, "\n");
  return password;
}

std::optional<pellucid::TSigning> Signing(const std::string& keyFile, std::int64_t validSeconds) {
  // No key file means an unsigned publication: the empty result makes WriteLists drop any earlier
  // update.txt.minisig.
  if (keyFile.empty()) return std::nullopt;
  std::ifstream in(keyFile, std::ios::binary);
  if (!in) throw pellucid::TPublishError("cannot read " + keyFile);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  pellucid::TSigning signing;
  signing.Key = pellucid::ReadSecretKey(text, KeyPassword);
  // Read after the key is unlocked, so time spent at the password prompt does not shorten the
  // list's validity.
  signing.Now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  signing.ValidSeconds = validSeconds;
  return signing;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string baseUrl;
  std::string keyFile;
  std::optional<std::int64_t> validSeconds = kDefaultValidSeconds;
  bool expiresGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--base-url" && i + 1 < argc) {
      baseUrl = argv[++i];
    } else if (arg.starts_with("--base-url=")) {
      baseUrl = arg.substr(11);
    } else if (arg == "--sign-key" && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (arg == "--expires" && i + 1 < argc) {
      validSeconds = pellucid::ParseDuration(argv[++i]);
      expiresGiven = true;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2 || baseUrl.empty() || !validSeconds ||
      (expiresGiven && keyFile.empty())) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  try {
    const pellucid::TPublishResult result = pellucid::PublishRelease(
        positional[0], positional[1], baseUrl, Signing(keyFile, *validSeconds));
    if (!result.TcpFormSkipped.empty()) {
      std::fprintf(stderr, "pellucidsync-publish: %s\n", result.TcpFormSkipped.c_str());
    }
    std::printf("published %d files into %s/Download%s\n", result.Files, positional[1].c_str(),
                keyFile.empty() ? "" : ", signed");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pellucidsync-publish: %s\n", e.what());
    return 1;
  }
  return 0;
}
