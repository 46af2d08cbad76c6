#include "config/ClientConfig.h"

#include <string>

#include "protocol/ListConnections.h"
#include "toolkit/Gbk.h"
#include "toolkit/IniFile.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

TClientConfig ReadFrom(const TIniFile& ini) {
  const std::string& online = OnlineSection();
  TClientConfig config;
  config.Exists = ini.Exists();
  config.DownLoadType = ini.ReadInteger(online, "DownLoadType", kDefaultDownLoadType);
  config.Url = ini.ReadString(online, "URL", kDefaultUrl);
  config.Proxy = ini.ReadString(online, "Proxy", "");
  config.CaFile = ini.ReadString(online, "CAFile", "");
  config.PublicKey = ini.ReadString(online, "PublicKey", "");
  config.ListSerial = ini.ReadString(online, "ListSerial", "0");
  config.InstallId = ini.ReadString(online, "InstallId", "");
  config.MaxRate = ini.ReadString(online, "MaxRate", "");
  config.KeepAlive = ini.ReadInteger(online, "KeepAlive", 0) == 1;
  config.ReportUrl = ini.ReadString(online, "ReportUrl", "");
  config.HandOverRelease = ini.ReadString(online, "HandOverRelease", "");
  if (const std::optional<std::string> connections = ini.Value(online, "Connections")) {
    config.Connections = ReadConnections(TrimControls(*connections));
  }
  config.Help = ini.ReadString(kHelpSection, "Help", "");
  config.Language.LType = ini.ReadInteger(kLanguageSection, "LType", kBuiltinLType);
  config.Language.iLimitShow = ini.Value(kLanguageSection, "iLimitShow");
  return config;
}

}  // namespace

const std::string& OnlineSection() {
  static const std::string section = Utf8ToGbk("在线升级");
  return section;
}

TClientConfig ReadClientConfig(std::string_view text) { return ReadFrom(TIniFile::FromText(text)); }

std::optional<TTransportKind> TransportKind(const TClientConfig& config) {
  switch (config.DownLoadType) {
    case 1:
      return TTransportKind::Http;
    case 2:
    case 3:
      return TTransportKind::Tcp;
    default:
      return std::nullopt;
  }
}

TTcpRoute TcpRoute(const TClientConfig& config) {
  return {.Addr = TToolKit::GetField(config.Url, 0, ' '),
          .Port = TToolKit::GetField(config.Url, 1, ' ')};
}

std::string TransportSetting(const TClientConfig& config) {
  return "DownLoadType=" + std::to_string(config.DownLoadType);
}

TClientConfig ReadClientConfigFile(const std::filesystem::path& path) {
  return ReadFrom(TIniFile(path));
}

void TClientConfigWriter::WriteListSerial(std::int64_t serial) const {
  TIniFile::WriteString(path_, OnlineSection(), "ListSerial", std::to_string(serial));
}

void TClientConfigWriter::WriteInstallId(std::string_view id) const {
  TIniFile::WriteString(path_, OnlineSection(), "InstallId", id);
}

void TClientConfigWriter::WriteReportUrl(std::string_view url) const {
  TIniFile::WriteString(path_, OnlineSection(), "ReportUrl", url);
}

void TClientConfigWriter::WriteHandOverRelease(std::string_view release) const {
  TIniFile::WriteString(path_, OnlineSection(), "HandOverRelease", release);
}

void TClientConfigWriter::WriteHelp(std::string_view version) const {
  TIniFile::WriteString(path_, kHelpSection, "Help", version);
}

void TClientConfigWriter::WriteLType(int type) const {
  TIniFile::WriteString(path_, kLanguageSection, "LType", std::to_string(type));
}

void TClientConfigWriter::WriteLimitShow(std::string_view value) const {
  TIniFile::WriteString(path_, kLanguageSection, "iLimitShow", value);
}

}  // namespace pellucid
