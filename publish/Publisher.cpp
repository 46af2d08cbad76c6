#include "publish/Publisher.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "patch/Patch.h"
#include "protocol/ListConnections.h"
#include "protocol/ListReply.h"
#include "protocol/ListReport.h"
#include "protocol/PackageNames.h"
#include "protocol/PatchTags.h"
#include "protocol/ReportCommand.h"
#include "protocol/UpdateListFormat.h"
#include "publish/Parallel.h"
#include "sign/Sha256.h"
#include "sign/SignedList.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"
#include "toolkit/UrlText.h"
#include "toolkit/ZlibDeflater.h"
#include "toolkit/uSDK.h"

namespace fs = std::filesystem;

namespace pellucid {

namespace {

constexpr std::size_t kUrlMax = 255;
constexpr std::string_view kUntrustedComment = "signature from pellucidsync-publish";

struct TPublished {
  std::string Name;  // GBK, "\" separators, with ".Zzip"
  std::string Ver;
  std::uintmax_t Size = 0;
  std::string Url;
  std::string PackageHash;
  std::string FileHash;
  std::vector<TListedPatch> Patches;
};

// Unreserved bytes and "/" stay; everything else is written as %XX of its UTF-8 bytes, so
// that the request line holds no blank and the web server finds the file by its name.
std::string UrlEncodePath(const std::string& utf8) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The text with its control characters written as C escapes, for a message on one line.
std::string EscapedControls(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Absolute: a scheme and a host, since the client requests the list's URLs as they stand.
void CheckBaseUrl(const std::string& baseUrl) {
  if (const std::string fault = BaseUrlCharacterFault(baseUrl); !fault.empty()) {
    throw TPublishError(fault);
  }
  const std::string lower = AsciiLower(baseUrl);
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (lower.starts_with(scheme) && lower.size() > scheme.size() && lower[scheme.size()] != '/') {
      return;
    }
  }
  throw TPublishError("base URL is not absolute (http://HOST/...): " + baseUrl);
}

// The TCP list separates fields by "&" and records by "#"; the lists are GBK; the client's
// file system is Windows', whose forbidden "<" and ">" would also make list tags.
void CheckName(const fs::path& relative) {
  const std::string utf8 = relative.generic_string();
  if (utf8.find_first_of("&#") != std::string::npos) {
    throw TPublishError("file name holds \"&\" or \"#\", which the TCP list cannot carry: " + utf8);
  }
  if (std::any_of(utf8.begin(), utf8.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 ||
               std::string_view("<>:\"\\|?*").find(c) != std::string_view::npos;
      })) {
    throw TPublishError(
        "file name holds a character Windows forbids (< > : \" \\ | ? * or a control "
        "character): " +
        utf8);
  }
  if (GbkToUtf8(Utf8ToGbk(utf8)) != utf8) {
    throw TPublishError("file name cannot be written in GBK: " + utf8);
  }
}

std::vector<fs::path> ReleaseFiles(const fs::path& releaseDir) {
  std::error_code ec;
  if (!fs::is_directory(releaseDir, ec)) {
    throw TPublishError("cannot read release folder " + releaseDir.string());
  }
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(releaseDir, ec);
  if (ec) throw TPublishError("cannot read " + releaseDir.string() + ": " + ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw TPublishError("cannot read " + it->path().string() + ": " + ec.message());
    if (it->is_regular_file(ec)) {
      files.push_back(fs::relative(it->path(), releaseDir));
    } else if (!it->is_directory(ec)) {
      throw TPublishError("not a regular file: " + it->path().string());
    }
  }
  if (ec) throw TPublishError("cannot read " + releaseDir.string() + ": " + ec.message());
  if (files.empty()) throw TPublishError("release folder holds no files: " + releaseDir.string());
  for (const fs::path& relative : files) CheckName(relative);
  std::sort(files.begin(), files.end());
  return files;
}

std::string ListText(const std::vector<TPublished>& entries, int rolloutPercent,
                     std::string_view reportUrl, int connections) {
  std::string text =
      "[update]\r\n<FileCount>" + std::to_string(entries.size()) + "</FileCount>\r\n";
  for (const std::string& tag : {HttpRolloutTag(rolloutPercent), HttpReportUrlTag(reportUrl),
                                 HttpConnectionsTag(connections)}) {
    if (!tag.empty()) text += tag + "\r\n";
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const TPublished& e = entries[i];
    text += "<FileName" + n + ">" + e.Name + "</FileName" + n + ">" + "<Ver" + n + ">" + e.Ver +
            "</Ver" + n + ">" + "<Size" + n + ">" + std::to_string(e.Size) + "</Size" + n + ">" +
            "<Url" + n + ">" + e.Url + "</Url" + n + ">";
    const std::string patches = PatchesTagText(e.Patches);
    for (const auto& [tag, value] :
         {std::pair(kPackageHashTag, &e.PackageHash), std::pair(kFileHashTag, &e.FileHash),
          std::pair(kPatchesTag, &patches)}) {
      if (value->empty()) continue;
      text += "<" + std::string(tag) + n + ">" + *value + "</" + std::string(tag) + n + ">";
    }
    text += "\r\n";
  }
  return text + "[/update]\r\n";
}

// The list the server makes from update.txt alone when there is no update.tcp: its first
// record carries the rollout after two empty hash fields.
std::size_t PlainTcpListSize(const std::vector<TPublished>& entries, int rolloutPercent) {
  const std::size_t word = TcpRolloutWord(rolloutPercent).size();
  std::size_t size = word > 0 ? word + 2 : 0;
  for (const TPublished& e : entries) {
    size += e.Name.size() + 1 + e.Ver.size() + 1 + std::to_string(e.Size).size() + 1;
  }
  return size;
}

std::string TcpListText(const std::vector<TPublished>& entries, int rolloutPercent) {
  std::string text;
  for (const TPublished& e : entries) {
    text += e.Name + "&" + e.Ver + "&" + std::to_string(e.Size) + "&" + e.PackageHash + "&" +
            e.FileHash + (text.empty() ? TcpRolloutWord(rolloutPercent) : "") + "#";
  }
  return text;
}

std::string FileHash(const fs::path& path) {
  std::optional<std::string> hash = Sha256FileHex(path);
  if (!hash) throw TPublishError("cannot read " + path.string());
  return *std::move(hash);
}

// Written whole under another name first: a reader never sees half a file.
void WriteWhole(const fs::path& path, const std::string& bytes) {
  const fs::path partial = path.string() + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) throw TPublishError("cannot write " + partial.string());
  }
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) throw TPublishError("cannot write " + path.string() + ": " + ec.message());
}

// The serial grows with every signed publication, even when the clock went back.
std::int64_t NextSerial(const fs::path& previousSignature, std::int64_t now) {
  std::ifstream in(previousSignature, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("trusted comment: ")) continue;
    if (const auto previous = ReadFreshness(line.substr(17))) {
      return std::max(now, previous->Serial + 1);
    }
  }
  return now;
}

}  // namespace

std::string BaseUrlCharacterFault(std::string_view baseUrl) {
  if (!UrlRefusal(baseUrl)) return {};
  return "base URL holds a blank or a control character: \"" + EscapedControls(baseUrl) + "\"";
}

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 'd':
      unit = 86400;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'm':
      unit = 60;
      break;
    case 's':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  text.remove_suffix(1);
  const std::optional<std::int64_t> count = DecimalDigits<std::int64_t>(text);
  constexpr std::int64_t kTenYears = 10 * 366 * 86400;
  if (!count || *count <= 0 || *count > kTenYears / unit) return std::nullopt;
  return *count * unit;
}

namespace {

// The list entry of one package, made from its source file and its packed form.
TPublished PackageEntry(const fs::path& source, const fs::path& packed,
                        const std::string& relativeUtf8, const std::string& baseUrl) {
  TPublished entry;
  entry.Name = Utf8ToGbk(relativeUtf8);
  std::replace(entry.Name.begin(), entry.Name.end(), '/', '\\');
  // A versioned help file's version is the one the client reads from its name.
  entry.Ver = IsVersionedHelpPackage(entry.Name)
                  ? SplitHelpFileName(ReplaceGbkText(entry.Name, kPackageExtension, {})).Version
                  : ReadFileVer(source.string());
  // The separators of the TCP list, the list tags' brackets and those of the block's end.
  constexpr std::string_view kUncarried = "&#<>[]";
  if (std::any_of(kUncarried.begin(), kUncarried.end(),
                  [&](char c) { return FindGbkChar(entry.Ver, c) != std::string_view::npos; })) {
    throw TPublishError(
        "the version of " + relativeUtf8 +
        " holds a character the lists cannot carry (& # < > [ ]): " + GbkToUtf8(entry.Ver));
  }
  std::error_code ec;
  entry.Size = fs::file_size(packed, ec);
  if (ec) throw TPublishError("cannot read " + packed.string() + ": " + ec.message());
  entry.PackageHash = FileHash(packed);
  entry.FileHash = FileHash(source);
  entry.Url = baseUrl + "Download/" + UrlEncodePath(relativeUtf8);
  if (entry.Url.size() > kUrlMax) {
    throw TPublishError("URL longer than 255 characters: " + entry.Url);
  }
  return entry;
}

// Packs every file into downloadDir, the files spread over the threads. Every package is made
// under a temporary name first, so that a file that cannot be read leaves the published folder
// as it was.
std::vector<TPublished> MakePackages(const fs::path& releaseDir, const std::vector<fs::path>& files,
                                     const fs::path& downloadDir, const std::string& baseUrl,
                                     unsigned threads) {
  std::vector<TPublished> entries(files.size());
  std::vector<std::pair<fs::path, fs::path>> made;  // temporary name, final name
  std::error_code ec;
  for (const fs::path& relative : files) {
    const fs::path package = downloadDir / (relative.string() + ".Zzip");
    fs::create_directories(package.parent_path(), ec);
    if (ec) throw TPublishError("cannot create " + package.parent_path().string());
    made.emplace_back(package.string() + ".part", package);
  }
  try {
    ForEachIndex(files.size(), threads, [&](std::size_t i) {
      const fs::path source = releaseDir / files[i];
      try {
        DeflateFile(source, made[i].first);
      } catch (const std::runtime_error& e) {
        throw TPublishError(e.what());
      }
      entries[i] =
          PackageEntry(source, made[i].first, files[i].generic_string() + ".Zzip", baseUrl);
    });
  } catch (const TPublishError&) {
    for (const auto& [partial, package] : made) fs::remove(partial, ec);
    throw;
  }
  for (const auto& [partial, package] : made) {
    fs::rename(partial, package, ec);
    if (ec) throw TPublishError("cannot write " + package.string() + ": " + ec.message());
  }
  return entries;
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in && !in.eof()) throw TPublishError("cannot read " + path.string());
  return bytes;
}

// The file's size and that of its largest earlier version.
std::uintmax_t LargestPair(const fs::path& source, const fs::path& relative,
                           const std::vector<fs::path>& previous) {
  std::uintmax_t largest = 0;
  for (const fs::path& earlier : previous) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(earlier / relative, ec);
    if (!ec) largest = std::max(largest, size);
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(source, ec);
  return largest + (ec ? 0 : size);
}

// The patches of one file from its versions in the previous releases that differ from it, each
// base once; a patch not smaller than the package is left out.
std::vector<TListedPatch> FilePatches(const fs::path& source, const fs::path& relative,
                                      const TPublished& entry,
                                      const std::vector<fs::path>& previous,
                                      const fs::path& downloadDir, const std::string& baseUrl,
                                      TMemoryBudget& budget) {
  std::vector<TListedPatch> patches;
  std::optional<std::string> target;
  // What making one patch holds at most, measured on executables: its suffix array and views
  // grow with the two files (up to about ten times them), the coders' tables add a fixed part
  // (about 30 MiB).
  constexpr std::uintmax_t kCoderTables = 32u << 20;
  const TMemoryBudget::TShare share(budget,
                                    12 * LargestPair(source, relative, previous) + kCoderTables);
  for (const fs::path& earlier : previous) {
    const fs::path base = earlier / relative;
    std::error_code ec;
    if (!fs::is_regular_file(base, ec)) continue;
    const std::string baseHash = FileHash(base);
    if (baseHash == entry.FileHash ||
        std::any_of(patches.begin(), patches.end(),
                    [&](const TListedPatch& p) { return p.BaseHash == baseHash; })) {
      continue;
    }
    if (!target) target = ReadWhole(source);
    std::string patch;
    try {
      patch = MakePatch(ReadWhole(base), *target);
    } catch (const std::length_error&) {
      continue;  // too large for a patch: the package serves
    }
    if (patch.size() >= entry.Size) continue;
    std::string name = GbkToUtf8(PatchFileName(entry.Name, baseHash));
    std::replace(name.begin(), name.end(), '\\', '/');
    TListedPatch listed{baseHash, patch.size(), Sha256Hex(patch),
                        baseUrl + "Download/" + UrlEncodePath(name)};
    if (listed.Url.size() > kUrlMax)
      throw TPublishError("URL longer than 255 characters: " + listed.Url);
    WriteWhole(downloadDir / name, patch);
    patches.push_back(std::move(listed));
  }
  return patches;
}

void MakePatches(const fs::path& releaseDir, const std::vector<fs::path>& files,
                 const std::vector<fs::path>& previous, const fs::path& downloadDir,
                 const std::string& baseUrl, std::vector<TPublished>& entries, unsigned threads) {
  for (const fs::path& earlier : previous) {
    std::error_code ec;
    if (!fs::is_directory(earlier, ec)) {
      throw TPublishError("cannot read previous release folder " + earlier.string());
    }
  }
  if (previous.empty()) return;
  TMemoryBudget budget(DefaultMemoryBudget());
  ForEachIndex(files.size(), threads, [&](std::size_t i) {
    entries[i].Patches = FilePatches(releaseDir / files[i], files[i], entries[i], previous,
                                     downloadDir, baseUrl, budget);
  });
}

// Writes update.txt, its signature (or removes a stale one) and the TCP form update.tcp.
TPublishResult WriteLists(const std::vector<TPublished>& entries, const fs::path& downloadDir,
                          const std::optional<TSigning>& signing, int rolloutPercent,
                          std::string_view reportUrl, int connections) {
  const std::string list = ListText(entries, rolloutPercent, reportUrl, connections);
  const std::string tcpList = TcpListText(entries, rolloutPercent);
  const fs::path signature = downloadDir / "update.txt.minisig";
  std::string listSignature;
  std::string tcpSignature;
  if (signing) {
    const std::int64_t serial = NextSerial(signature, signing->Now);
    const std::string comment =
        FreshnessComment({signing->Now, serial, signing->Now + signing->ValidSeconds});
    listSignature = SignMessage(signing->Key, list, comment, kUntrustedComment);
    tcpSignature = SignMessage(signing->Key, tcpList, comment, kUntrustedComment);
  }
  std::error_code ec;
  WriteWhole(downloadDir / "update.txt", list);
  if (signing) {
    WriteWhole(signature, listSignature);
  } else {
    // A signature of an earlier list would now refuse this one.
    fs::remove(signature, ec);
  }

  TPublishResult result;
  result.Files = static_cast<int>(entries.size());
  for (const TPublished& e : entries) {
    result.PackageBytes += e.Size;
    if (e.Patches.empty()) continue;
    result.PatchedPackageBytes += e.Size;
    for (const TListedPatch& p : e.Patches) {
      ++result.Patches;
      result.PatchBytes += p.Size;
    }
  }
  result.ListBytes = list.size();
  result.TcpListBytes = PlainTcpListSize(entries, rolloutPercent);
  const fs::path tcpForm = downloadDir / "update.tcp";
  const std::string tcpText = tcpList + tcpSignature;
  if (tcpText.size() <= kMaxListText) {
    WriteWhole(tcpForm, tcpText);
    result.ReplyListBytes = tcpText.size();
  } else {
    // The server then makes its list from update.txt alone, unsigned.
    fs::remove(tcpForm, ec);
    result.TcpFormSkipped = "the TCP list form needs " + std::to_string(tcpText.size()) +
                            " bytes, more than the " + std::to_string(kMaxListText) +
                            " a list reply carries; update.tcp not written";
    result.ReplyListBytes = result.TcpListBytes;
  }
  // Desks of a release with a report address report over TCP to the server that collects
  // them, and that server names its report command in the reply.
  const std::vector<std::string> moreOffers =
      reportUrl.empty() ? std::vector<std::string>{} : std::vector{ReportCommandOffer()};
  result.ReplyOffers = ServerOffers(result.ReplyListBytes, signing.has_value(), moreOffers);
  result.ReplyRoom = ServerReplyRoom(signing.has_value(), moreOffers);
  result.ReplyHoldsList = result.ReplyListBytes <= result.ReplyRoom;
  if (!result.ReplyHoldsList) {
    result.HttpOnly = "the TCP list takes " + std::to_string(result.ReplyListBytes) +
                      " bytes, more than the " + std::to_string(result.ReplyRoom) +
                      " a list reply carries beside the names it gives: over TCP only "
                      "clients that fetch update.txt get this release";
  }
  return result;
}

}  // namespace

TPublishResult PublishRelease(const fs::path& releaseDir, const fs::path& outDir,
                              std::string baseUrl, const std::optional<TSigning>& signing,
                              int rolloutPercent, const std::vector<fs::path>& previous,
                              unsigned threads, std::string_view reportUrl, int connections) {
  if (rolloutPercent < 0 || rolloutPercent > kFullRollout) {
    throw TPublishError("the rollout is not a percent from 0 to 100: " +
                        std::to_string(rolloutPercent));
  }
  if (connections < 1 || connections > kMaxConnections) {
    throw TPublishError("the connections are not a count from 1 to " +
                        std::to_string(kMaxConnections) + ": " + std::to_string(connections));
  }
  if (!reportUrl.empty()) {
    if (const std::string fault = ReportUrlFault(reportUrl); !fault.empty()) {
      throw TPublishError(fault + ": " + std::string(reportUrl));
    }
  }
  CheckBaseUrl(baseUrl);
  // Bytes a URL may not hold as they stand are written as %XX, so that no list tag or patch
  // field can be made of them.
  baseUrl = EncodeUrlPath(baseUrl);
  if (!baseUrl.ends_with('/')) baseUrl += '/';
  const std::vector<fs::path> files = ReleaseFiles(releaseDir);
  const fs::path downloadDir = outDir / "Download";
  std::error_code ec;
  fs::create_directories(downloadDir, ec);
  if (ec) throw TPublishError("cannot create " + downloadDir.string() + ": " + ec.message());
  std::vector<TPublished> entries = MakePackages(releaseDir, files, downloadDir, baseUrl, threads);
  MakePatches(releaseDir, files, previous, downloadDir, baseUrl, entries, threads);
  return WriteLists(entries, downloadDir, signing, rolloutPercent, reportUrl, connections);
}

}  // namespace pellucid
