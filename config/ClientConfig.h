#pragma once
// Client.ini, read once into one value, and the one writer of the keys the programs keep
// there. Every key of every section that the updater uses is here and nowhere else.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "transport/Transport.h"

namespace pellucid {

// The section names, GBK.
const std::string& OnlineSection();  // "在线升级"
inline constexpr std::string_view kHelpSection = "ChmVersion";
inline constexpr std::string_view kLanguageSection = "Language";

inline constexpr int kDefaultDownLoadType = 1;
inline constexpr const char* kDefaultUrl = "http://127.0.0.1/";
inline constexpr int kBuiltinLType = 2052;

struct TLanguageConfig {
  int LType = kBuiltinLType;
  std::optional<std::string> iLimitShow{};  // absent when the key is
};

// Texts are GBK, as written; values that are not numbers read as the defaults.
struct TClientConfig {
  bool Exists = false;
  // "在线升级"
  int DownLoadType = kDefaultDownLoadType;
  std::string Url = kDefaultUrl;
  std::string Proxy{};
  std::string CaFile{};
  std::string PublicKey{};
  std::string ListSerial = "0";
  std::string InstallId{};
  std::string MaxRate{};
  bool KeepAlive = false;
  // Where runs report their outcomes, as the last trusted list named it; empty for nowhere.
  std::string ReportUrl{};
  // The release whose hand-over the last reporting run started; empty when none waits to be
  // judged.
  std::string HandOverRelease{};
  // Packages in flight at once, 1 to 16; absent (or unreadable) leaves it to the list.
  std::optional<int> Connections{};
  // "ChmVersion"
  std::string Help{};
  // "Language"
  TLanguageConfig Language{};
};

TClientConfig ReadClientConfig(std::string_view text);

// The transport DownLoadType names: HTTP for 1, TCP for 2 and 3, none for another.
std::optional<TTransportKind> TransportKind(const TClientConfig& config);
// The TCP modes give "address port" in URL.
TTcpRoute TcpRoute(const TClientConfig& config);
// The key and value that name the transport, for a message.
std::string TransportSetting(const TClientConfig& config);
// A missing or unreadable file reads as the defaults with Exists false.
TClientConfig ReadClientConfigFile(const std::filesystem::path& path);

// Writes one key at a time, keeping every other line of the file. Each write throws
// std::runtime_error (or std::invalid_argument for a value with a line break) on failure.
class TClientConfigWriter {
 public:
  explicit TClientConfigWriter(std::filesystem::path path) : path_(std::move(path)) {}

  void WriteListSerial(std::int64_t serial) const;
  void WriteInstallId(std::string_view id) const;
  void WriteReportUrl(std::string_view url) const;
  void WriteHandOverRelease(std::string_view release) const;
  void WriteHelp(std::string_view version) const;
  void WriteLType(int type) const;
  void WriteLimitShow(std::string_view value) const;

 private:
  std::filesystem::path path_;
};

}  // namespace pellucid
