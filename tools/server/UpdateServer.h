#pragma once
// pellucidsync-server: serves a published folder (Download/update.txt and the packages beside
// it) over the TCP update protocol, on an epoll event loop (Boost.Asio) run by one worker
// thread per core. A file's bytes go from the page cache to the socket (sendfile); a client
// holds no more than its request in user space.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pellucid::server {

struct TCatalogEntry {
  std::string Name;  // GBK, "\" separators, as the list gives it
  std::string Ver;
  std::string Size;
};

// What one reading of update.txt offers.
struct TCatalog {
  std::vector<TCatalogEntry> Entries;
  bool Readable = true;     // false: the client refuses this update.txt, so no entries are served
  std::string ListPayload;  // the list reply's payload: letter form, zlib-compressed
};

// Reads DIR/Download/update.txt; the list reply is DIR/Download/update.tcp as published when
// present. Throws std::runtime_error naming what is wrong.
std::shared_ptr<const TCatalog> LoadCatalog(const std::filesystem::path& root);
// The TCP list text for the entries: "name&version&size#" per entry.
std::string ListText(const std::vector<TCatalogEntry>& entries);

// The package a file request names: listed in the catalog, inside DIR/Download, found there
// without regard to letter case. Throws std::runtime_error saying why not.
std::filesystem::path OfferedPackage(const std::filesystem::path& root, const TCatalog& catalog,
                                     const std::string& gbkName);

struct TServerOptions {
  std::filesystem::path Root;
  // A client that asks nothing after connecting, or whose socket takes no reply data, is
  // dropped after this.
  int IdleTimeoutMs = 60000;
  // A request must be whole this long after its first byte, however slowly it drips.
  int RequestTimeoutMs = 10000;
  // A served client waits quietly while its user unpacks and confirms the hand-over; its
  // connection must outlive that, yet not hold a place for ever.
  int QuietTimeoutMs = 3600000;
  // Connections held at once; when they are all taken, the quiet served client that has
  // waited longest is closed to make room, and a newcomer is refused only when none waits.
  int MaxClients = 1000;
  // Connections one address may hold; 0 for none (behind a balancer that limits them).
  int MaxPerAddress = 128;
  int Threads = 0;  // 0: one per core
};

// Whether the folder can be served: a readable folder whose Download/update.txt loads, is a
// list the client reads and fits the list reply. Empty when it can, else what is wrong.
std::string CheckRoot(const std::filesystem::path& root);

class TUpdateServer {
 public:
  explicit TUpdateServer(TServerOptions options);
  // Closes every connection.
  ~TUpdateServer();
  TUpdateServer(const TUpdateServer&) = delete;
  TUpdateServer& operator=(const TUpdateServer&) = delete;

  // Listens on address:port (port 0: any free one) and serves from worker threads until
  // destroyed. False with ErrorString() when it cannot listen.
  bool Listen(const std::string& address, std::uint16_t port);
  std::string ErrorString() const;
  std::uint16_t ServerPort() const;
  // The listen backlog asked for: the kernel's own cap.
  int Backlog() const;
  const TServerOptions& Options() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace pellucid::server
