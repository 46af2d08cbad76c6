#pragma once
// The few operations the run needs of a way to the update server, and what each one
// reports. A transport knows sockets and bytes only: no stages, no view, no unpacking. Every
// report reaches the run later, on the run's thread, through the events it was given; none
// arrives from inside a call of this interface.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellucid {

// The server is there but too busy to answer now (HTTP 503 or 429, or a TCP refusal that
// says when to come back); the same fetch may be tried again later.
struct TServerBusy {
  std::optional<std::chrono::seconds> RetryAfter{};  // the wait the server asked for, if any
};

// How the list fetch ended.
struct TListFetched {
  bool Received = false;
  std::string Text{};                 // the list text (GBK), when received
  std::string Signature{};            // the detached signature file, when one was asked for
  std::string Cause{};                // why nothing was received (GBK)
  std::optional<TServerBusy> Busy{};  // nothing was received because the server was busy
  // Text is the list file (update.txt) rather than the TCP list text: a TCP server offered it.
  bool ListFile = false;
};

// One package to fetch into Target, whose directory exists. A file already at Target is
// resumed from its length where the transport can resume, and replaced otherwise.
struct TPackageFetch {
  std::size_t Index = 0;   // the entry's place in the list, handed back with the outcome
  std::string FileName{};  // as listed (GBK)
  std::string Url{};       // as listed
  std::filesystem::path Target{};
  std::optional<std::int64_t> ListedSize{};  // nothing is written beyond it when known
  // Its size is asked on a connection of its own, never on one kept from an earlier fetch:
  // the last entry's, where a server closing the connection is logged as its failure.
  bool OwnConnection = false;
};

// How one package fetch ended.
struct TPackageFetched {
  enum class TEnd {
    Complete,        // Target holds the whole package
    Failed,          // see Cause; whatever stays at Target may be resumed later
    ConnectionLost,  // the connection broke or the server went silent
    DiskFull,        // refused before writing, or the disk filled (Target removed)
    WriteFailed,     // Target could not be written
    RouteRefused,    // a certificate or a proxy was refused; nothing written
    Stopped,         // Stop() was called
  };
  enum class TRefusal { Certificate, Proxy };

  std::size_t Index = 0;
  TEnd End = TEnd::Failed;
  TRefusal Refusal = TRefusal::Certificate;  // with RouteRefused
  int Status = 0;                            // the HTTP status of the reply; 0 when none
  std::int64_t Bytes = 0;                    // received by this fetch
  std::string Cause{};                       // why not complete (UTF-8); empty when complete
  std::string Detail{};                      // what the refusal names (GBK)
  std::optional<TServerBusy> Busy{};         // Failed because the server was busy
};

// Something a fetch under way tells the run before it ends.
enum class TFetchNotice {
  StartedOverLarger,    // the partial file was larger than the server's: emptied
  StartedOverNoResume,  // the server sent the whole file: the partial one was emptied
  ServerClosing,        // the size reply said the server closes the connection
};

struct TTransportEvents {
  std::function<void(TListFetched)> ListFetched{};
  std::function<void(std::int64_t done, std::int64_t total)> Progress{};
  std::function<void(TFetchNotice)> Notice{};
  std::function<void(TPackageFetched)> PackageFetched{};
  // The connection ended by itself, outside a fetch of a connectionless transport.
  std::function<void()> ConnectionEnded{};
};

class TTransport;

// What Client.ini says of the way to the server; the programs' entry points make the
// transport from it.
struct TTransportConfig {
  std::int32_t DownLoadType = 1;
  std::string ListUrl{};  // HTTP
  std::string TcpAddr{};  // TCP
  std::string TcpPort{};
  std::string Proxy{};  // HTTP: a proxy URL, "none", or empty for the proxy variables
  std::filesystem::path CaFile{};
  std::filesystem::path DownloadDir{};
  int HeaderTimeoutMs = 60000;
  int BodyStallTimeoutMs = 60000;
  std::int64_t MaxRate = 0;  // bytes per second a package may arrive at; 0 for no cap
  bool KeepAlive = false;    // HTTP: requests share a connection while the server keeps it
};

// Nothing for a mode without a transport.
using TTransportFactory = std::function<std::unique_ptr<TTransport>(const TTransportConfig&)>;

class TTransport {
 public:
  virtual ~TTransport() = default;

  virtual void SetEvents(TTransportEvents events) = 0;
  // withSignature also fetches the list's detached signature where the server keeps one apart.
  virtual void FetchList(bool withSignature) = 0;
  virtual void FetchPackage(const TPackageFetch& fetch) = 0;
  // Ends every wait within 100 ms; a fetch under way reports Stopped, or nothing.
  virtual void Stop() = 0;
  // True while a fetch is under way or a connection is open.
  virtual bool Active() const = 0;
  // The name the download page shows for a package.
  virtual std::string ShownName(const TPackageFetch& fetch) const = 0;
  // The name the run log gives a transfer.
  virtual std::string SourceName(const TPackageFetch& fetch) const = 0;
};

}  // namespace pellucid
