#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/UpdateRun.h"
#include "http/BlockingSocket.h"
#include "http/Connection.h"
#include "http/HeaderLines.h"
#include "http/HttpHeaderReader.h"
#include "http/ProxyRoute.h"
#include "http/TransferFlag.h"
#include "http/UrlHelpers.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"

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

// Bytes the directory's file system still gives this user; unknown counts as unlimited.
std::int64_t FreeBytes(const std::filesystem::path& directory) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(directory, ec);
  if (ec || space.available > static_cast<std::uintmax_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<std::int64_t>(space.available);
}

// Refuses, before anything is written, a body that cannot fit.
void RequireRoom(const std::filesystem::path& directory, std::int64_t needed) {
  const std::int64_t room = FreeBytes(directory);
  if (needed > room) {
    throw TDiskFull(
        "disk full: " + std::to_string(needed) + " bytes needed, " + std::to_string(room) + " free",
        false);
  }
}

// Why a reply that is not the part asked for was not written.
std::string UnwrittenReply(std::optional<int> status) {
  if (status && *status >= 400) return "HTTP " + std::to_string(*status);
  return "the reply is not the part asked for (status " + std::to_string(status.value_or(0)) + ")";
}

std::string FormatText(std::string format, const std::string& value) {
  const std::size_t at = format.find("%s");
  if (at != std::string::npos) format.replace(at, 2, value);
  return format;
}

struct TReplyHeader {
  std::optional<int> Status;  // of its first line, when it has one
  bool Stopped = false;       // the transfer was stopped before the header ended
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
    if (line.empty() && lines.Stopped()) return {reply.Status, true};
    if (line.empty()) throw TConnectionLost("reply header ended early");
    total += line.size();
    if (total > kMaxHeaderBytes) throw TConnectionLost("reply header too long");
    if (first) reply.Status = ParseStatusLine(line);
    const THeaderLine header = ClassifyHeaderLine(line);
    if (header.Field == THeaderField::End) return reply;
    if (header.Field == THeaderField::ContentLength && !header.Length) {
      throw TConnectionLost("Content-Length is not a number");
    }
    onLine(header);
  }
}

// What the header of a GET reply says of its body.
struct TBodyHeader : TReplyHeader {
  bool HasRange = false;  // a Content-Range line, read or not
  std::optional<std::int64_t> RangeStart;
  std::optional<std::int64_t> Length;
};

template <typename KeepWaiting>
TBodyHeader ReadBodyHeader(TByteStream& socket, int timeoutMs, KeepWaiting keepWaiting) {
  TBodyHeader body;
  static_cast<TReplyHeader&>(body) =
      ReadReplyHeader(socket, timeoutMs, keepWaiting, [&](const THeaderLine& header) {
        if (header.Field == THeaderField::ContentRange) {
          body.HasRange = true;
          body.RangeStart = header.RangeStart;
        } else if (header.Field == THeaderField::ContentLength) {
          body.Length = header.Length;
        }
      });
  return body;
}

}  // namespace

std::size_t TUpdateRun::ReceiveBlock(TByteStream& socket, char* buffer, std::size_t size) {
  const auto start = std::chrono::steady_clock::now();
  const auto stallLimit = std::chrono::milliseconds(options_.BodyStallTimeoutMs);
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
    if (std::chrono::steady_clock::now() - start >= stallLimit) {
      throw TConnectionLost("timed out: no body data for " +
                            std::to_string(options_.BodyStallTimeoutMs) + " ms");
    }
    QCoreApplication::processEvents();
    if (FStopDownload || FStage == kStageClosed) return 0;
  }
}

bool TUpdateRun::IsLastEntry() const {
  return FUpdateList && static_cast<std::size_t>(FFileIndex) == FUpdateList->size();
}

void TUpdateRun::RestartFile(const TUpdate& entry, Txt why) {
  AddHint(entry.FileName + TranslateText(Builtin(why)));
  FResumeFrom = 0;
}

void TUpdateRun::PackageComplete(std::int32_t index, const std::filesystem::path& package) {
  PackageReceived(static_cast<std::size_t>(index), package);
  if (IsLastEntry()) FinishDownloads();
}

// The header waits let the window work and see a close, as the body loop does.
bool TUpdateRun::KeepWaiting() {
  QCoreApplication::processEvents();
  return !FStopDownload && FStage != kStageClosed;
}

std::optional<std::int64_t> TUpdateRun::HeadFullSize(const TUpdate& entry, const TRoute& route,
                                                     bool& stopped) {
  const int headerTimeout = options_.HeaderTimeoutMs;
  TConnection socket(route, Network().CaFile, headerTimeout, [this] { return KeepWaiting(); });
  socket.SendAll(HeadRequest(route, FUrlPath, FUrlHost), headerTimeout);
  std::optional<std::int64_t> announced;
  const TReplyHeader reply = ReadReplyHeader(
      socket, headerTimeout, [this] { return KeepWaiting(); },
      [&](const THeaderLine& header) {
        if (header.Field == THeaderField::ConnectionClose && IsLastEntry()) {
          AddHint(FormatText(TranslateText(Builtin(Txt::DownloadFailedFmt)), entry.FileName));
          FinishDownloads();
        } else if (header.Field == THeaderField::ContentLength) {
          announced = header.Length;
        }
      });
  stopped = reply.Stopped;
  if (stopped) return std::nullopt;
  CheckProxyReply(route, reply.Status);
  // Only a plain 200 reply to HEAD announces the size of the file itself.
  return reply.Status == 200 ? announced : std::nullopt;
}

std::string TUpdateRun::TransferFile(const TUpdate& entry, std::int32_t index,
                                     const std::filesystem::path& target) {
  TTargetFile file(target);
  FResumeFrom = file.Size();
  const TRequestUrl url = SplitRequestUrl(entry.Url);
  FUrlHost = url.Host;
  FUrlPath = url.Path;
  const TRoute route = RouteFor(url, Network().Proxy);
  const int headerTimeout = options_.HeaderTimeoutMs;

  bool stopped = false;
  const std::optional<std::int64_t> fullSize = HeadFullSize(entry, route, stopped);
  if (stopped) return {};
  // A partial file beyond the announced size (the release shrank, or an earlier body ran
  // past it) could never complete.
  if (fullSize && FResumeFrom > *fullSize) {
    file.Truncate();
    RestartFile(entry, Txt::LogLargerThanServer);
  }

  TConnection socket(route, Network().CaFile, headerTimeout, [this] { return KeepWaiting(); });
  socket.SendAll(GetRequest(route, FUrlPath, FResumeFrom, FUrlHost), headerTimeout);
  const TBodyHeader reply = ReadBodyHeader(socket, headerTimeout, [this] { return KeepWaiting(); });
  if (reply.Stopped) return {};
  FRangeOk = FRangeOk || reply.HasRange;
  const std::optional<int> status = reply.Status;
  const std::optional<std::int64_t> rangeStart = reply.RangeStart;
  const std::optional<std::int64_t> replyLength = reply.Length;
  FReplyStatus = status.value_or(0);
  CheckProxyReply(route, status);

  // A server that does not resume sends the file from its start: the partial file starts
  // over with it, unless it is complete already.
  const bool complete = fullSize && FResumeFrom == *fullSize;
  const bool fromStart = status == 200 || (status == 206 && rangeStart == 0);
  if (fromStart && FResumeFrom > 0 && !complete) {
    file.Truncate();
    RestartFile(entry, Txt::LogNoResume);
  }
  // A part is appended only when it starts where the file ends.
  const bool writable =
      (status == 206 && rangeStart == FResumeFrom) || (status == 200 && FResumeFrom == 0);
  if (!writable && !FRangeOk && !complete) return UnwrittenReply(status);
  if (writable) {
    RequireRoom(target.parent_path(), fullSize ? *fullSize - FResumeFrom : replyLength.value_or(0));
  }

  std::vector<char> buffer(kBlockSize);
  std::int64_t written = 0;
  for (;;) {
    if (FStopDownload || FStage == kStageClosed) return {};
    const std::int64_t onDisk = file.Size();
    if (fullSize && onDisk == *fullSize) {
      PackageComplete(index, target);
      return {};
    }
    if (!writable) return UnwrittenReply(status);
    if (!replyLength) return "the reply has no Content-Length";
    if (*replyLength <= written) {
      return fullSize ? "the reply ended before the whole file" : "HEAD announced no size";
    }

    // Never beyond the announced size: the rest of a longer body is dropped.
    std::int64_t want = std::min<std::int64_t>(kBlockSize, *replyLength - written);
    if (fullSize) want = std::min(want, *fullSize - onDisk);
    const std::size_t n = ReceiveBlock(socket, buffer.data(), static_cast<std::size_t>(want));
    if (n == 0) return {};
    file.Append(buffer.data(), n);
    written += static_cast<std::int64_t>(n);
    view_.SetCaption(TControl::lblDownFileName, ShownUrlPath(FUrlPath));
    view_.ShowProgress(written, *replyLength, TProgressRule::Http);
    QCoreApplication::processEvents();
  }
}

void TUpdateRun::DownloadFile(TUpdate& Entry, std::int32_t Index) {
  TStepScope scope(*this);
  if (FStage == kStageClosed) return;
  FCurFile = Entry.FileName;
  const TPackageFile place = PlacePackage(FCurFile);
  if (place.State == TPackageFile::TState::NotContained) throw std::runtime_error(FCurFile);
  if (place.State == TPackageFile::TState::NoDirectory) {
    throw std::runtime_error(Utf8ToGbk(place.Directory.string()));
  }

  FRangeOk = false;
  FStopDownload = false;
  FReplyStatus = 0;
  bool lost = false;
  bool diskFull = false;
  std::string refusal;
  std::string failure;
  // A package not on disk (not started yet, or deleted as damaged) counts as empty.
  const auto sizeOnDisk = [&place] {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(place.Path, ec);
    return ec ? 0 : size;
  };
  std::error_code ec;
  const bool existed = std::filesystem::exists(place.Path, ec);
  const std::uintmax_t before = sizeOnDisk();
  const auto started = std::chrono::steady_clock::now();
  view_.TransferStarted(Index + 1, FUpdateList ? static_cast<int>(FUpdateList->size()) : 0,
                        Entry.Url);
  {
    TTransferFlag active(FTransferActive);
    try {
      failure = TransferFile(Entry, Index, place.Path);
    } catch (const TRouteRefused& e) {
      refusal = TranslateText(Builtin(e.Kind == TRouteRefused::TKind::Certificate
                                          ? Txt::CertificateRefused
                                          : Txt::ProxyRefused)) +
                ":" + e.what();
      failure = e.what();
      // Nothing came from the refused route: a package file this call created goes again.
      if (!existed) std::filesystem::remove(place.Path, ec);
    } catch (const TDiskFull& e) {
      diskFull = true;
      failure = e.what();
      // A file the disk cannot hold is not kept for a resume; a refused one was never begun.
      if (e.Filled || !existed) std::filesystem::remove(place.Path, ec);
      if (e.Filled) failure += ", the unfinished file was removed";
    } catch (const std::exception& e) {
      lost = true;
      failure = e.what();
    }
  }
  const std::uintmax_t after = sizeOnDisk();
  const bool whole = PackageReceivedWhole(Entry, static_cast<std::size_t>(Index));
  if (failure.empty() && !whole) {
    failure = FStage == kStageClosed ? "stopped by the close" : "not complete";
  }
  view_.TransferEnded({.Source = Entry.Url,
                       .Status = FReplyStatus,
                       .Bytes = static_cast<std::int64_t>(after < before ? 0 : after - before),
                       .Milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count(),
                       .Failure = failure});
  if (FStage == kStageClosed) return;
  if (!whole) LogDownloadFailed(Entry.FileName, failure);
  if (!refusal.empty()) {
    AddHint(refusal);
    view_.Ask({refusal, kDownloadCaption, TBoxIcon::Error, TBoxButtons::Ok});
  } else if (diskFull) {
    view_.Ask({TranslateText(Builtin(Txt::DiskFull)) + Utf8ToGbk(place.Directory.string()),
               kDownloadCaption, TBoxIcon::Error, TBoxButtons::Ok});
  } else if (lost) {
    // The partial file stays on disk for the next run to resume. The wide ellipsis belongs
    // to the Chinese text; a translation takes the ASCII one.
    view_.Ask({TranslateText(Builtin(Txt::ConnectionLost), '2') +
                   (TranslationActive() ? "..." : kEllipsisWide),
               {},
               TBoxIcon::None,
               TBoxButtons::Ok});
  }
}

}  // namespace pellucid
