#pragma once
// How the list fetch and the download reach the server, as Client.ini configures it.
#include <filesystem>
#include <string>

namespace pellucid {

struct TNetworkSettings {
  // "Proxy": a proxy URL, "none" for no proxy, or empty for the proxy variables.
  std::string Proxy;
  // "CAFile": a PEM file trusted besides the system store; empty for none.
  std::filesystem::path CaFile;
};

}  // namespace pellucid
