#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/BlockingSocket.h"
#include "http/Connection.h"
#include "http/HeaderLines.h"
#include "http/HttpHeaderReader.h"
#include "http/HttpTransfer.h"
#include "http/ProxyRoute.h"
#include "http/RetryAfter.h"
#include "http/UrlHelpers.h"
#include "toolkit/FreeSpace.h"
#include "toolkit/Gbk.h"
#include "toolkit/RateCap.h"
#include "toolkit/UrlText.h"

namespace pellucid {

namespace {

// Measured on loopback: 4 KiB blocks reach a third of curl, 256 KiB match or beat it.
constexpr std::size_t kBlockSize = 256 * 1024;
// A stalled body is waited for in slices so that the window can still be closed meanwhile.
constexpr int kWaitSliceMs = 100;
constexpr const char* kUserAgent =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; .NET CLR 1.0.3705)\r\n";

struct TConnectionLost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Not one byte of a reply came: on a kept connection, the server closed it meanwhile.
struct TNoReply : TConnectionLost {
  TNoReply() : TConnectionLost("reply header ended early") {}
};

// The download directory cannot take the package: refused before writing, or the disk filled
// while writing, which leaves a file that cannot be completed.
struct TDiskFull : std::runtime_error {
  TDiskFull(const std::string& what, bool filled) : std::runtime_error(what), Filled(filled) {}
  bool Filled;
};

// The package on disk, opened once per download; every write goes to its end.
class TTargetFile {
 public:
  explicit TTargetFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
  }
  ~TTargetFile() { ::close(fd_); }
  TTargetFile(const TTargetFile&) = delete;
  TTargetFile& operator=(const TTargetFile&) = delete;

  std::int64_t Size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::runtime_error(std::strerror(errno));
    return static_cast<std::int64_t>(st.st_size);
  }

  void Truncate() {
    if (::ftruncate(fd_, 0) != 0) throw std::runtime_error(std::strerror(errno));
  }

  void Append(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) {
        throw TDiskFull(std::string("disk full: ") + std::strerror(errno), true);
      }
      if (n <= 0) throw std::runtime_error(std::strerror(errno));
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

std::string HeadRequest(const TRoute& route, const std::string& path, const std::string& host) {
  return "HEAD " + RequestTarget(route, host, path) + " HTTP/1.1\r\n" + "Pragma: no-cache\r\n" +
         "Cache-Control: no-cache\r\n" + kUserAgent + "Host: " + host + "\r\n" +
         ProxyHeaderLines(route) + "\r\n";
}

std::string GetRequest(const TRoute& route, const std::string& path, std::int64_t from,
                       const std::string& host) {
  return "GET " + RequestTarget(route, host, path) + " HTTP/1.1\r\n" +
         "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n" + kUserAgent +
         "RANGE: bytes=" + std::to_string(from) + "-\r\n" + "Host: " + host + "\r\n" +
         ProxyHeaderLines(route) + "\r\n";
}

// Refuses, before anything is written, a body that cannot fit.
void RequireRoom(const std::filesystem::path& directory, std::int64_t needed) {
  if (std::optional<std::string> refusal = NoRoomFor(directory, needed)) {
    throw TDiskFull(*refusal, false);
  }
}

// Why a reply that is not the part asked for was not written.
std::string UnwrittenReply(std::optional<int> status) {
  if (status && *status >= 400) return "HTTP " + std::to_string(*status);
  return "the reply is not the part asked for (status " + std::to_string(status.value_or(0)) + ")";
}

struct TReplyHeader {
  std::optional<int> Status;  // of its first line, when it has one
  bool Stopped = false;       // the transfer was stopped before the header ended
  bool KeepsOpen = false;     // HTTP/1.1 without "Connection: close": a request may follow
  std::string Reason{};       // of its first line, as sent
};

// Reads a reply header up to its empty line, handing every line to onLine. A peer that closes,
// stalls or floods the header ends the exchange; keepWaiting is asked while the header is
// awaited, and false stops the read.
template <typename KeepWaiting, typename OnLine>
TReplyHeader ReadReplyHeader(TByteStream& socket, int timeoutMs, KeepWaiting keepWaiting,
                             OnLine onLine) {
  TReplyHeader reply;
  THeaderLines lines(socket, timeoutMs, keepWaiting);
  std::size_t total = 0;
  for (bool first = true;; first = false) {
    const std::string line = lines.Next();
    if (line.empty() && lines.Stopped()) return {.Status = reply.Status, .Stopped = true};
    if (line.empty() && first) throw TNoReply();
    if (line.empty()) throw TConnectionLost("reply header ended early");
    total += line.size();
    if (total > kMaxHeaderBytes) throw TConnectionLost("reply header too long");
    if (first) {
      reply.Status = ParseStatusLine(line);
      reply.KeepsOpen = line.starts_with("HTTP/1.1 ");
      reply.Reason = ReasonPhrase(line);
    }
    const THeaderLine header = ClassifyHeaderLine(line);
    if (header.Field == THeaderField::ConnectionClose) reply.KeepsOpen = false;
    if (header.Field == THeaderField::End) return reply;
    if (header.Field == THeaderField::ContentLength && !header.Length) {
      throw TConnectionLost("Content-Length is not a number");
    }
    onLine(header);
  }
}

// What the header of a text reply says of its body's length.
struct TBodyHeaderFields {
  std::optional<std::int64_t> Length;
  bool Chunked = false;
};

// What the header of a GET reply says of its body.
struct TBodyHeader : TReplyHeader {
  bool HasRange = false;  // a Content-Range line, read or not
  std::optional<std::int64_t> RangeStart;
  std::optional<std::int64_t> RangeTotal;
  std::optional<std::int64_t> Length;
  std::string RetryAfter;
};

// The file's whole size as the reply to a ranged GET from resumeFrom gives it: the total of
// its Content-Range (206, or 416 for a file complete on disk), or the length of a whole file
// sent in its place (200). Nothing for any other reply.
std::optional<std::int64_t> RangedReplySize(const TBodyHeader& reply, std::int64_t resumeFrom) {
  if (reply.Status == 206 && reply.RangeTotal && reply.RangeStart) return reply.RangeTotal;
  if (reply.Status == 416 && reply.RangeTotal == resumeFrom) return reply.RangeTotal;
  if (reply.Status == 200 && !reply.HasRange) return reply.Length;
  return std::nullopt;
}

template <typename KeepWaiting>
TBodyHeader ReadBodyHeader(TByteStream& socket, int timeoutMs, KeepWaiting keepWaiting) {
  TBodyHeader body;
  static_cast<TReplyHeader&>(body) =
      ReadReplyHeader(socket, timeoutMs, keepWaiting, [&](const THeaderLine& header) {
        if (header.Field == THeaderField::ContentRange) {
          body.HasRange = true;
          body.RangeStart = header.RangeStart;
          body.RangeTotal = header.RangeTotal;
        } else if (header.Field == THeaderField::ContentLength) {
          body.Length = header.Length;
        } else if (header.Field == THeaderField::RetryAfter) {
          body.RetryAfter = header.Value;
        }
      });
  return body;
}

}  // namespace

// What one exchange learnt, for the outcome.
struct THttpTransfer::TExchange {
  int Status = 0;  // of the GET reply, or of a busy HEAD reply
  bool Complete = false;
  bool Stopped = false;
  std::optional<TServerBusy> Busy;

  // A busy status ends the exchange: the server asked to be tried again later.
  bool SawBusy(std::optional<int> status, const std::string& retryAfter) {
    if (!status || !IsBusyStatus(*status)) return false;
    Status = *status;
    Busy = TServerBusy{ParseRetryAfter(retryAfter, std::chrono::system_clock::now())};
    return true;
  }
};

TKeptConnection::TKeptConnection() = default;
TKeptConnection::~TKeptConnection() = default;
TKeptConnection::TKeptConnection(TKeptConnection&&) noexcept = default;
TKeptConnection& TKeptConnection::operator=(TKeptConnection&&) noexcept = default;

THttpTransfer::THttpTransfer(const THttpSettings& settings, const std::atomic<bool>& stop,
                             TReports reports, TKeptConnection* kept, TSharedRatePacer* sharedPacer)
    : settings_(settings),
      stop_(stop),
      reports_(std::move(reports)),
      kept_(kept),
      sharedPacer_(sharedPacer) {}

TSharedRatePacer::TSharedRatePacer(std::int64_t bytesPerSecond)
    : pacer_(bytesPerSecond, TRatePacer::TClock::now()) {}

std::int64_t TSharedRatePacer::Allowed(std::int64_t wanted, TRatePacer::TClock::time_point now) {
  const std::lock_guard lock(mutex_);
  return pacer_.Allowed(wanted, now);
}

void TSharedRatePacer::Took(std::int64_t bytes) {
  const std::lock_guard lock(mutex_);
  pacer_.Took(bytes);
}

std::chrono::nanoseconds TSharedRatePacer::UntilDue(std::int64_t bytes,
                                                    TRatePacer::TClock::time_point now) {
  const std::lock_guard lock(mutex_);
  return pacer_.UntilDue(bytes, now);
}

THttpTransfer::~THttpTransfer() = default;

namespace {

// Where a connection goes: one kept for a route serves only that route.
std::string RouteName(const TRoute& route) {
  std::string name = (route.Tls ? "https " : "http ") + EndpointText(route.Server);
  if (route.Proxy) name += " via " + route.Proxy->User + "@" + EndpointText(route.Proxy->Endpoint);
  return name;
}

}  // namespace

std::unique_ptr<TConnection> THttpTransfer::Open(const TRoute& route, bool ownConnection,
                                                 bool& reused) {
  reused = true;
  if (fromHead_) return std::move(fromHead_);
  if (kept_ && kept_->Connection) {
    // Taken either way: one not used now is closed.
    std::unique_ptr<TConnection> kept = std::move(kept_->Connection);
    if (!ownConnection && kept_->Route == RouteName(route)) return kept;
  }
  reused = false;
  return std::make_unique<TConnection>(route, settings_.CaFile, settings_.HeaderTimeoutMs,
                                       [this] { return KeepWaiting(); });
}

void THttpTransfer::Keep(const TRoute& route, std::unique_ptr<TConnection> connection) {
  if (!kept_) return;
  kept_->Connection = std::move(connection);
  kept_->Route = RouteName(route);
}

namespace {

// The connection a request went on and the header of its reply.
template <typename Header>
struct TAnswer {
  std::unique_ptr<TConnection> Connection;
  Header Reply;
};

// Sends request on a connection open gives and reads the reply's header with read. A kept
// connection the server closed meanwhile gives not one byte of a reply: the request goes once
// more, on a new connection, as a request on a connection of its own would have gone.
template <typename Open, typename Read>
auto Ask(Open open, const std::string& request, int timeoutMs, Read read) {
  bool reused = false;
  std::unique_ptr<TConnection> connection = open(reused);
  for (;;) {
    try {
      connection->SendAll(request, timeoutMs);
      auto reply = read(*connection);
      return TAnswer<decltype(reply)>{std::move(connection), std::move(reply)};
    } catch (const TSocketError&) {
      if (!reused) throw;
    } catch (const TNoReply&) {
      if (!reused) throw;
    }
    connection.reset();
    connection = open(reused);
  }
}

}  // namespace

namespace {

// The next block of the body; 0 when the transfer was stopped while waiting for it.
template <typename KeepWaiting>
std::size_t ReceiveBlock(TByteStream& socket, char* buffer, std::size_t size, int stallLimitMs,
                         KeepWaiting keepWaiting) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::size_t received = 0;
    switch (socket.Receive(buffer, size, kWaitSliceMs, received)) {
      case TByteStream::TReceive::Data:
        return received;
      case TByteStream::TReceive::Closed:
        throw TConnectionLost("connection closed during the body");
      case TByteStream::TReceive::Timeout:
        break;
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(stallLimitMs)) {
      throw TConnectionLost("timed out: no body data for " + std::to_string(stallLimitMs) + " ms");
    }
    if (!keepWaiting()) return 0;
  }
}

}  // namespace

namespace {

// Waits, in slices a stop request ends, until the cap lets some of wanted bytes be read; 0
// when the transfer was stopped meanwhile.
template <typename Pacer, typename KeepWaiting>
std::int64_t AwaitAllowance(Pacer& pacer, std::int64_t wanted, KeepWaiting keepWaiting) {
  for (;;) {
    const auto now = TRatePacer::TClock::now();
    const std::int64_t allowed = pacer.Allowed(wanted, now);
    if (allowed > 0) return allowed;
    if (!keepWaiting()) return 0;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(pacer.UntilDue(std::min(wanted, kPacedChunk), now),
                                           std::chrono::milliseconds(kWaitSliceMs)));
  }
}

// What the GET reply allows the body loop to do.
struct TBodyPlan {
  std::optional<int> Status{};
  std::optional<std::int64_t> Length{};    // of this reply's body
  std::optional<std::int64_t> FullSize{};  // of the file, as the HEAD reply announced it
  bool Writable = false;                   // the reply is the part asked for
};

// Appends the body to the file up to the announced size. Why the file is not complete; empty
// when it is (complete set) or when the transfer was stopped (stopped set).
// drained: the reply's body was read to its end, so that the connection may carry another.
template <typename Pacer, typename KeepWaiting, typename Progress>
std::string ReceiveBody(TByteStream& socket, TTargetFile& file, const TBodyPlan& plan,
                        int stallLimitMs, Pacer& pacer, KeepWaiting keepWaiting, Progress progress,
                        bool& complete, bool& stopped, bool& drained) {
  std::vector<char> buffer(kBlockSize);
  std::int64_t written = 0;
  for (;;) {
    if (!keepWaiting()) {
      stopped = true;
      return {};
    }
    const std::int64_t onDisk = file.Size();
    if (plan.FullSize && onDisk == *plan.FullSize) {
      complete = true;
      drained = plan.Length == written;
      return {};
    }
    if (!plan.Writable) return UnwrittenReply(plan.Status);
    if (!plan.Length) return "the reply has no Content-Length";
    if (*plan.Length <= written) {
      return plan.FullSize ? "the reply ended before the whole file" : "HEAD announced no size";
    }
    // Never beyond the announced size: the rest of a longer body is dropped.
    std::int64_t want = std::min<std::int64_t>(kBlockSize, *plan.Length - written);
    if (plan.FullSize) want = std::min(want, *plan.FullSize - onDisk);
    want = AwaitAllowance(pacer, want, keepWaiting);
    const std::size_t n = want == 0
                              ? 0
                              : ReceiveBlock(socket, buffer.data(), static_cast<std::size_t>(want),
                                             stallLimitMs, keepWaiting);
    if (n == 0) {
      stopped = true;
      return {};
    }
    pacer.Took(static_cast<std::int64_t>(n));
    file.Append(buffer.data(), n);
    written += static_cast<std::int64_t>(n);
    progress(written, *plan.Length);
  }
}

}  // namespace

std::optional<std::int64_t> THttpTransfer::HeadFullSize(const TRoute& route, const TRequestUrl& url,
                                                        bool ownConnection, TExchange& exchange) {
  const auto keepWaiting = [this] { return KeepWaiting(); };
  const int headerTimeout = settings_.HeaderTimeoutMs;
  std::optional<std::int64_t> announced;
  std::string retryAfter;
  TAnswer<TReplyHeader> answer = Ask(
      [&](bool& reused) { return Open(route, ownConnection, reused); },
      HeadRequest(route, url.Path, url.Host), headerTimeout,
      [&](TConnection& socket) {
        return ReadReplyHeader(socket, headerTimeout, keepWaiting, [&](const THeaderLine& header) {
          if (header.Field == THeaderField::ConnectionClose) {
            reports_.Notice(TFetchNotice::ServerClosing);
          } else if (header.Field == THeaderField::ContentLength) {
            announced = header.Length;
          } else if (header.Field == THeaderField::RetryAfter) {
            retryAfter = header.Value;
          }
        });
      });
  const TReplyHeader& reply = answer.Reply;
  exchange.Stopped = reply.Stopped;
  if (reply.Stopped) return std::nullopt;
  // A reply to HEAD has no body: the connection is ready for the GET.
  if (kept_ && reply.KeepsOpen) fromHead_ = std::move(answer.Connection);
  CheckProxyReply(route, reply.Status);
  if (exchange.SawBusy(reply.Status, retryAfter)) return std::nullopt;
  // Only a plain 200 reply to HEAD announces the size of the file itself.
  return reply.Status == 200 ? announced : std::nullopt;
}

std::string THttpTransfer::Transfer(const TPackageFetch& fetch, TExchange& exchange) {
  const auto keepWaiting = [this] { return KeepWaiting(); };
  TTargetFile file(fetch.Target);
  std::int64_t resumeFrom = file.Size();
  const TRequestUrl url = SplitRequestUrl(fetch.Url);
  const TRoute route = RouteFor(url, settings_.Proxy);
  const int headerTimeout = settings_.HeaderTimeoutMs;

  const auto askGet = [&] {
    return Ask(
        [&](bool& reused) { return Open(route, false, reused); },
        GetRequest(route, url.Path, resumeFrom, url.Host), headerTimeout,
        [&](TConnection& socket) { return ReadBodyHeader(socket, headerTimeout, keepWaiting); });
  };
  TBodyPlan plan;
  std::optional<TAnswer<TBodyHeader>> ranged;
  if (fetch.OneRequest) {
    ranged = askGet();
    // A size below what is on disk, like no size, leaves the package to the HEAD and GET.
    const std::optional<std::int64_t> size = RangedReplySize(ranged->Reply, resumeFrom);
    if (size && *size >= resumeFrom) plan.FullSize = size;
    // Busy, an error, or stopped: the reply is handled below as the GET's would be.
    const std::optional<int> status = ranged->Reply.Status;
    const bool answered = ranged->Reply.Stopped || (status && *status >= 400 && *status != 416);
    if (!plan.FullSize && !answered) ranged.reset();
  }
  if (!ranged) {
    plan.FullSize = HeadFullSize(route, url, fetch.OwnConnection, exchange);
    if (exchange.Stopped) return {};
    if (exchange.Busy) return "HTTP " + std::to_string(exchange.Status);
    // A partial file beyond the announced size (the release shrank, or an earlier body ran
    // past it) could never complete.
    if (plan.FullSize && resumeFrom > *plan.FullSize) {
      file.Truncate();
      resumeFrom = 0;
      reports_.Notice(TFetchNotice::StartedOverLarger);
    }
  }
  TAnswer<TBodyHeader> answer = ranged ? std::move(*ranged) : askGet();
  TConnection& socket = *answer.Connection;
  const TBodyHeader& reply = answer.Reply;
  exchange.Stopped = reply.Stopped;
  if (reply.Stopped) return {};
  plan.Status = reply.Status;
  plan.Length = reply.Length;
  exchange.Status = reply.Status.value_or(0);
  CheckProxyReply(route, reply.Status);

  // A server that does not resume sends the file from its start: the partial file starts
  // over with it, unless it is complete already.
  const bool complete = plan.FullSize && resumeFrom == *plan.FullSize;
  if (!complete && exchange.SawBusy(reply.Status, reply.RetryAfter)) {
    return UnwrittenReply(plan.Status);
  }
  const bool fromStart = plan.Status == 200 || (plan.Status == 206 && reply.RangeStart == 0);
  if (fromStart && resumeFrom > 0 && !complete) {
    file.Truncate();
    resumeFrom = 0;
    reports_.Notice(TFetchNotice::StartedOverNoResume);
  }
  // A part is appended only when it starts where the file ends.
  plan.Writable = (plan.Status == 206 && reply.RangeStart == resumeFrom) ||
                  (plan.Status == 200 && resumeFrom == 0);
  if (!plan.Writable && !reply.HasRange && !complete) return UnwrittenReply(plan.Status);
  if (plan.Writable) {
    RequireRoom(fetch.Target.parent_path(),
                plan.FullSize ? *plan.FullSize - resumeFrom : plan.Length.value_or(0));
  }
  bool drained = false;
  std::string cause;
  if (sharedPacer_) {
    cause =
        ReceiveBody(socket, file, plan, settings_.BodyStallTimeoutMs, *sharedPacer_, keepWaiting,
                    reports_.Progress, exchange.Complete, exchange.Stopped, drained);
  } else {
    // Started with the body: a resumed transfer is held to the cap from its first byte too.
    TRatePacer pacer(settings_.MaxRate, TRatePacer::TClock::now());
    cause = ReceiveBody(socket, file, plan, settings_.BodyStallTimeoutMs, pacer, keepWaiting,
                        reports_.Progress, exchange.Complete, exchange.Stopped, drained);
  }
  if (exchange.Complete && drained && reply.KeepsOpen) Keep(route, std::move(answer.Connection));
  return cause;
}

namespace {

// The body of a text reply, read whole: as long as Content-Length says, in chunks, or up to the
// close. Throws TConnectionLost when it breaks, stalls or grows beyond maxBytes.
template <typename KeepWaiting>
class TTextBody {
 public:
  TTextBody(TByteStream& socket, int stallMs, std::size_t maxBytes, KeepWaiting keepWaiting)
      : socket_(socket), stallMs_(stallMs), maxBytes_(maxBytes), keepWaiting_(keepWaiting) {}

  // Empty and stopped set when the transfer was stopped.
  std::string Read(const TBodyHeaderFields& header, bool& stopped) {
    try {
      if (header.Chunked) return Chunks();
      if (header.Length) {
        if (static_cast<std::uint64_t>(*header.Length) > maxBytes_) throw TooLarge();
        Need(static_cast<std::size_t>(*header.Length));
        read_.resize(static_cast<std::size_t>(*header.Length));
        return std::move(read_);
      }
      while (More()) {
      }
      return read_;
    } catch (const TStopped&) {
      stopped = true;
      return {};
    }
  }

 private:
  struct TStopped {};
  TConnectionLost TooLarge() const {
    return TConnectionLost("the reply is longer than " + std::to_string(maxBytes_) + " bytes");
  }

  // Takes the next block; false when the peer closed.
  bool More() {
    if (read_.size() > maxBytes_) throw TooLarge();
    char buffer[16 * 1024];
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      std::size_t received = 0;
      switch (socket_.Receive(buffer, sizeof buffer, kWaitSliceMs, received)) {
        case TByteStream::TReceive::Data:
          read_.append(buffer, received);
          return true;
        case TByteStream::TReceive::Closed:
          return false;
        case TByteStream::TReceive::Timeout:
          break;
      }
      if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(stallMs_)) {
        throw TConnectionLost("timed out: no body data for " + std::to_string(stallMs_) + " ms");
      }
      if (!keepWaiting_()) throw TStopped();
    }
  }
  // Until size bytes from at have been read; a close before is a broken body.
  void Need(std::size_t size, std::size_t at = 0) {
    while (read_.size() < at + size) {
      if (!More()) throw TConnectionLost("connection closed during the body");
    }
  }
  std::string Chunks() {
    std::string body;
    std::size_t at = 0;
    for (;;) {
      std::size_t end = read_.find("\r\n", at);
      while (end == std::string::npos) {
        if (read_.size() - at > kMaxHeaderLine || !More()) {
          throw TConnectionLost("connection closed during the body");
        }
        end = read_.find("\r\n", at);
      }
      const std::string_view sizeText = std::string_view(read_).substr(at, end - at);
      std::size_t size = 0;
      const auto digits = sizeText.substr(0, sizeText.find(';'));
      const auto [last, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (ec != std::errc() || last == digits.data()) throw TConnectionLost("bad chunk size");
      if (size > maxBytes_ - std::min(maxBytes_, body.size())) throw TooLarge();
      at = end + 2;
      if (size == 0) return body;
      Need(size + 2, at);
      body.append(read_, at, size);
      at += size + 2;
    }
  }

  TByteStream& socket_;
  int stallMs_;
  std::size_t maxBytes_;
  KeepWaiting keepWaiting_;
  std::string read_;
};

}  // namespace

THttpTransfer::TTextReply THttpTransfer::FetchText(const std::string& url, std::size_t maxBytes) {
  TTextReply text;
  if (std::optional<std::string> refusal = UrlRefusal(TrimControls(url))) {
    text.Failure = *refusal;
    return text;
  }
  const auto keepWaiting = [this] { return KeepWaiting(); };
  const int timeout = settings_.HeaderTimeoutMs;
  try {
    const TRequestUrl request = SplitRequestUrl(url);
    const TRoute route = RouteFor(request, settings_.Proxy);
    TConnection connection(route, settings_.CaFile, timeout, keepWaiting);
    connection.SendAll("GET " + RequestTarget(route, request.Host, request.Path) + " HTTP/1.1\r\n" +
                           kUserAgent + "Host: " + request.Host + "\r\nConnection: close\r\n" +
                           ProxyHeaderLines(route) + "\r\n",
                       timeout);
    TBodyHeaderFields fields;
    const TReplyHeader reply =
        ReadReplyHeader(connection, timeout, keepWaiting, [&](const THeaderLine& header) {
          if (header.Field == THeaderField::ContentLength) fields.Length = header.Length;
          if (header.Field == THeaderField::Chunked) fields.Chunked = true;
          if (header.Field == THeaderField::RetryAfter) text.RetryAfter = header.Value;
        });
    text.Stopped = reply.Stopped;
    if (reply.Stopped) return text;
    CheckProxyReply(route, reply.Status);
    text.Status = reply.Status.value_or(0);
    text.Reason = reply.Reason;
    // The list's reader takes what a web server keeps: a wait as long as for the header.
    text.Body = TTextBody(connection, timeout, maxBytes, keepWaiting).Read(fields, text.Stopped);
  } catch (const std::exception& e) {
    text.Failure = e.what();
  }
  return text;
}

TPackageFetched THttpTransfer::Run(const TPackageFetch& fetch) {
  using TEnd = TPackageFetched::TEnd;
  TPackageFetched outcome{.Index = fetch.Index};
  // Nothing of a URL that would break the request line goes out.
  if (std::optional<std::string> refusal = UrlRefusal(TrimControls(fetch.Url))) {
    outcome.Cause = *refusal;
    return outcome;
  }
  // A package not on disk (not started yet, or deleted as damaged) counts as empty.
  const auto sizeOnDisk = [&fetch] {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(fetch.Target, ec);
    return ec ? 0 : size;
  };
  std::error_code ec;
  const bool existed = std::filesystem::exists(fetch.Target, ec);
  const std::uintmax_t before = sizeOnDisk();
  TExchange exchange;
  try {
    outcome.Cause = Transfer(fetch, exchange);
    outcome.End = exchange.Complete  ? TEnd::Complete
                  : exchange.Stopped ? TEnd::Stopped
                                     : TEnd::Failed;
    if (outcome.End == TEnd::Stopped) outcome.Cause = "stopped";
  } catch (const TRouteRefused& e) {
    outcome.End = TEnd::RouteRefused;
    outcome.Refusal = e.Kind == TRouteRefused::TKind::Certificate
                          ? TPackageFetched::TRefusal::Certificate
                          : TPackageFetched::TRefusal::Proxy;
    outcome.Detail = e.what();
    outcome.Cause = e.what();
    // Nothing came from the refused route: a package file this fetch created goes again.
    if (!existed) std::filesystem::remove(fetch.Target, ec);
  } catch (const TDiskFull& e) {
    outcome.End = TEnd::DiskFull;
    outcome.Cause = e.what();
    // A file the disk cannot hold is not kept for a resume; a refused one was never begun.
    if (e.Filled || !existed) std::filesystem::remove(fetch.Target, ec);
    if (e.Filled) outcome.Cause += ", the unfinished file was removed";
  } catch (const std::exception& e) {
    outcome.End = TEnd::ConnectionLost;
    outcome.Cause = e.what();
  }
  outcome.Status = exchange.Status;
  if (outcome.End == TEnd::Failed) outcome.Busy = exchange.Busy;
  const std::uintmax_t after = sizeOnDisk();
  outcome.Bytes = static_cast<std::int64_t>(after < before ? 0 : after - before);
  return outcome;
}

}  // namespace pellucid
