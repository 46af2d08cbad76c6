#pragma once
// Turns a release folder into what an update server offers: Download/update.txt and one
// zlib package (".Zzip") per file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ListRollout.h"
#include "sign/Minisign.h"

namespace pellucid {

struct TPublishError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a publication is signed.
struct TSigning {
  TSecretKey Key;
  std::int64_t Now = 0;           // seconds since 1970
  std::int64_t ValidSeconds = 0;  // the list expires this long after Now
};

struct TPublishResult {
  int Files = 0;
  std::uintmax_t PackageBytes = 0;
  std::uintmax_t ListBytes = 0;  // update.txt
  std::size_t TcpListBytes = 0;  // the list the server makes from update.txt
  // Why the TCP list form was not written (it must fit the protocol's list reply).
  std::string TcpFormSkipped;
  // What the server's list reply is: the list text it sends (update.tcp when written, else its
  // own), the names it gives (the list files, and its report command when the release names a
  // report address), the most text that fits beside them, and whether the text does. When it
  // does not, the reply holds no entry and only the names.
  std::size_t ReplyListBytes = 0;
  std::vector<std::string> ReplyOffers;
  std::size_t ReplyRoom = 0;
  bool ReplyHoldsList = true;
  // Why the reply holds no entry: only clients that fetch update.txt over TCP can be served.
  std::string HttpOnly;
  int Patches = 0;
  std::uintmax_t PatchBytes = 0;
  std::uintmax_t PatchedPackageBytes = 0;  // the packages of the files that got patches
};

// Publishes releaseDir into outDir/Download: the packages, update.txt with the SHA-256 of
// every package and installed file, and the TCP list form update.tcp; with signing, also
// update.txt.minisig and the signature inside update.tcp. rolloutPercent (0 to 100) is the
// share of installations the release is offered to; below 100 both lists carry it.
// connections (1 to 16) is how many packages a client keeps in flight; above 1 update.txt
// carries it. For every
// file that differs from its version in one of the previous release folders, a patch from that
// version is written beside the package and listed on the file's entry, unless it is not smaller
// than the package. Raises TPublishError with a message naming the file when something cannot
// work (a name the lists cannot carry, an empty release folder, a base URL that is not absolute)
// or cannot be read or written; the published folder is then left as it was. Packages, hashes
// and patches are made on threads threads (0: one per core), the patches within a memory
// budget of half the machine's; the output is the same whatever their number. A reportUrl
// (http:// or https://) is written into update.txt: the runs that trust it report there.
TPublishResult PublishRelease(const std::filesystem::path& releaseDir,
                              const std::filesystem::path& outDir, std::string baseUrl,
                              const std::optional<TSigning>& signing = std::nullopt,
                              int rolloutPercent = kFullRollout,
                              const std::vector<std::filesystem::path>& previous = {},
                              unsigned threads = 0, std::string_view reportUrl = {},
                              int connections = 1);

// Why the base URL cannot go onto the wire as the client sends it: a blank (which would also
// split a patch's fields) or a control character such as CR or LF. Empty when it has none.
std::string BaseUrlCharacterFault(std::string_view baseUrl);

// "30d", "12h", "90m" or "45s" in seconds; nullopt for anything else or zero.
std::optional<std::int64_t> ParseDuration(std::string_view text);

}  // namespace pellucid
