#pragma once
// A transport for engine tests: answers the list and each package as the test scripts them,
// records every call, and reports only from the event loop, never after Stop(). In mode 1 it
// ends as the HTTP transport does; in modes 2 and 3 a lost connection or a failed list ends
// the connection, as over TCP.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/Transport.h"

namespace pellucid::test {

enum class TFakeEnd {
  Complete,        // the package is written to Target
  Resumed,         // Target holds its first part: the rest is appended, or with a StartedOver
                   // notice the whole package replaces it
  Refused,         // RouteRefused; nothing written
  HashMismatch,    // reported complete, but the bytes differ from the package's at its size
  DiskFull,        // DiskFull; Target removed
  Stalled,         // no outcome until TFakeScript::Release ends it complete; nothing after Stop
  ConnectionLost,  // HTTP: half the package written, then ConnectionLost; TCP: the connection
                   // ends
};

struct TFakePackage {
  TFakeEnd End = TFakeEnd::Complete;
  std::string Bytes{};                   // the package as the server holds it
  std::optional<TFetchNotice> Notice{};  // reported before the outcome
  TPackageFetched::TRefusal Refusal = TPackageFetched::TRefusal::Certificate;
  int Busy = 0;  // the first fetches answer HTTP 503, this many of them
  std::optional<std::chrono::seconds> RetryAfter{};  // what those answers ask for
};

struct TFakeList {
  enum class TEnd { Received, Failed, Stalled };
  TEnd End = TEnd::Received;
  std::string Text{};       // GBK
  std::string Signature{};  // HTTP: the detached signature file, sent when asked for
  std::string Cause{};      // HTTP: why the fetch failed (GBK)
  // The first fetches find the server busy, this many of them: HTTP 503, or over TCP a
  // refusal that says when to come back.
  int Busy = 0;
  std::optional<std::chrono::seconds> RetryAfter{};
  bool ListFile = false;  // TCP: Text is the list file (update.txt) the server offered
};

// The causes of a busy answer.
inline constexpr const char* kFakeHttpBusyCause = "HTTP 503 Service Unavailable";
inline constexpr const char* kFakeTcpBusyCause = "server busy: server full";

struct TFakeCall {
  enum class TKind { FetchList, FetchPackage, Stop };
  TKind Kind = TKind::FetchList;
  bool WithSignature = false;  // FetchList
  TPackageFetch Fetch{};       // FetchPackage
};

// The causes the fake reports (UTF-8, as the transports give them).
inline constexpr const char* kFakeCertificateDetail = "updates.test:443: certificate has expired";
inline constexpr const char* kFakeProxyDetail = "proxy.test:3128 answered 407";
inline constexpr const char* kFakeDiskFullCause =
    "disk full: No space left on device, the unfinished file was removed";
inline constexpr const char* kFakeConnectionLostCause = "connection closed during the body";

// The collector that the HTTP fake's reports reach; the TCP fake sends none, as no server
// names a report command to it.
struct TFakeCollector {
  bool Acknowledges = true;
  // How long it takes to answer; a post whose deadline comes first is not acknowledged.
  std::chrono::milliseconds Answers{0};
};

class TFakeTransport;

// What the transports made by Factory() answer and what they were asked. Outlives the run.
class TFakeScript {
 public:
  TFakeScript() = default;
  TFakeScript(const TFakeScript&) = delete;
  TFakeScript& operator=(const TFakeScript&) = delete;

  TTransportFactory Factory();

  // Ends the stalled fetch under way as complete (the first in list order of several).
  void Release();
  // Events posted to the run and neither delivered nor dropped yet.
  int Pending() const;
  // The files asked for, in order.
  std::vector<std::string> FetchedNames() const;
  std::size_t Count(TFakeCall::TKind kind) const;

  TFakeList List;
  std::map<std::string, TFakePackage> Packages;  // by file name as listed (GBK)
  int MostInFlight = 1;                          // what the transport says it can carry at once
  std::vector<TFakeCall> Calls;
  std::optional<TTransportConfig> Config;  // what the factory was given
  TFakeCollector Collector;

  // The reports posted, acknowledged or not, in order.
  std::vector<TReportPost> Reports() const;
  // What the transports' report senders do: record the post and answer as Collector says.
  bool Post(const TReportPost& post);

 private:
  friend class TFakeTransport;
  TFakeTransport* live_ = nullptr;
  mutable std::mutex reportsMutex_;  // the senders run on the report step's thread
  std::vector<TReportPost> reports_;
};

}  // namespace pellucid::test
