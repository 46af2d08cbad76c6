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
#include <variant>

namespace pellucid {

// The server is there but too busy to answer now (HTTP 503 or 429, or a TCP refusal that
// says when to come back); the same fetch may be tried again later.
struct TServerBusy {
  std::optional<std::chrono::seconds> RetryAfter{};  // the wait the server asked for, if any
};

// Which of the list's forms arrived.
enum class TListForm {
  ListFile,     // update.txt, as a web server serves it
  TcpText,      // the list text of the TCP list reply
  OfferedFile,  // update.txt, which a TCP server offered in its list reply
};

// What a list that did not arrive means to the user, as the transport has always shown it.
enum class TListFailure {
  FetchError,       // the fetch error box, naming the cause
  ConnectionEnded,  // as when the connection to the server ends
  NetworkPoor,      // the cause logged, and the box of a poor network
};

// How the list fetch ended.
struct TListFetched {
  bool Received = false;
  TListForm Form = TListForm::ListFile;
  std::string Text{};       // the list, when received
  std::string Signature{};  // the detached signature file, when one was asked for
  std::string Cause{};      // why nothing was received (GBK)
  TListFailure Failure = TListFailure::FetchError;
  std::optional<TServerBusy> Busy{};  // nothing was received because the server was busy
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
  // One of several in flight: asked for with one ranged request on a connection kept for
  // the next, where the server allows it.
  bool OneRequest = false;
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
  // The box that shows the failure, as the transport has always shown it.
  enum class TShown { Nothing, WriteError, DiskFull, RouteRefused, ConnectionLost };

  std::size_t Index = 0;
  TEnd End = TEnd::Failed;
  TRefusal Refusal = TRefusal::Certificate;  // with RouteRefused
  TShown Shown = TShown::Nothing;
  int Status = 0;                     // the HTTP status of the reply; 0 when none
  std::int64_t Bytes = 0;             // received by this fetch
  std::string Cause{};                // why not complete (UTF-8); empty when complete
  std::string Detail{};               // what the refusal names (GBK)
  std::optional<TServerBusy> Busy{};  // Failed because the server was busy
  // With Busy: once the fetch is out of tries, the connection has ended (a refusal of the
  // connection opened for it).
  bool BusyEndsConnection = false;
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
  // Progress and notices naming the fetch, for a run with several in flight; a transport
  // reports through these when they are set, and through Progress and Notice otherwise.
  std::function<void(std::size_t index, std::int64_t done, std::int64_t total)> PackageProgress{};
  std::function<void(std::size_t index, TFetchNotice)> PackageNotice{};
};

// One outcome report on its way to a collector: the JSON posted to Url, every wait of the
// post ending by Deadline.
struct TReportPost {
  std::string Url{};
  std::string Body{};
  std::chrono::steady_clock::time_point Deadline{};
};

// True when the collector acknowledged the report (a 2xx reply) by the deadline. Blocking,
// callable on any thread and after the transport that made it is gone.
using TReportSender = std::function<bool(const TReportPost&)>;

class TTransport;

enum class TTransportKind { Http, Tcp };

struct THttpRoute {
  std::string ListUrl{};
  std::string Proxy{};  // a proxy URL, "none", or empty for the proxy variables
  std::filesystem::path CaFile{};
  bool KeepAlive = false;  // requests share a connection while the server keeps it
};

struct TTcpRoute {
  std::string Addr{};
  std::string Port{};
};

// What Client.ini says of the way to the server; the programs' entry points make the
// transport from it.
struct TTransportConfig {
  std::variant<THttpRoute, TTcpRoute> Route{};
  std::filesystem::path DownloadDir{};
  std::int64_t MaxRate = 0;        // bytes per second a package may arrive at; 0 for no cap
  int HeaderTimeoutMs = 60000;     // longest wait for a reply's first byte
  int BodyStallTimeoutMs = 60000;  // longest wait for each later piece of it
};

inline TTransportKind KindOf(const TTransportConfig& config) {
  return std::holds_alternative<TTcpRoute>(config.Route) ? TTransportKind::Tcp
                                                         : TTransportKind::Http;
}

// The caption of the download's boxes.
enum class TDownloadCaption {
  Download,  // "下载"
  DownLoad,  // "DownLoad"
};

// How a transport has always presented its run.
struct TTransportHabits {
  bool ShowsListPage = false;  // the list page is shown while the list is fetched
  // A package whose place cannot be made: the box names the place (else it names the write
  // error, and the failure is logged).
  bool PlaceBoxNamesPlace = false;
  TDownloadCaption Caption = TDownloadCaption::DownLoad;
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
  // The name the download page shows for a package.
  virtual std::string ShownName(const TPackageFetch& fetch) const = 0;
  // The name the run log gives a transfer.
  virtual std::string SourceName(const TPackageFetch& fetch) const = 0;
  virtual TTransportHabits Habits() const = 0;
  // What posts outcome reports along this transport's route (its proxy and trust); empty for
  // a transport that sends none.
  virtual TReportSender ReportSender() const { return {}; }
  // How many package fetches may be under way at once; a transport that answers 1 is handed
  // the next only after the last one ended.
  virtual int MostInFlight() const { return 1; }
};

}  // namespace pellucid
