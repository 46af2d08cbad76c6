#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/UpdateRun.h"
#include "http/BlockingSocket.h"
#include "http/Connection.h"
#include "http/HttpHeaderReader.h"
#include "http/ProxyRoute.h"
#include "http/TransferFlag.h"
#include "http/UrlHelpers.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "sign/Sha256.h"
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

  void Append(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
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

std::string FormatText(std::string format, const std::string& value) {
  const std::size_t at = format.find("%s");
  if (at != std::string::npos) format.replace(at, 2, value);
  return format;
}

// Reads a reply header up to its empty line, handing every line to onLine; the status code
// of its first line, when there is one. A peer that closes, stalls or floods the header
// ends the exchange.
template <typename OnLine>
std::optional<int> ReadReplyHeader(TByteStream& socket, int timeoutMs, OnLine onLine) {
  std::optional<int> status;
  std::size_t total = 0;
  for (bool first = true;; first = false) {
    const std::string line = ReadHeaderLine(socket, timeoutMs);
    if (line.empty()) throw TConnectionLost("reply header ended early");
    total += line.size();
    if (total > kMaxHeaderBytes) throw TConnectionLost("reply header too long");
    if (first) status = ParseStatusLine(line);
    const THeaderLine header = ClassifyHeaderLine(line);
    if (header.Field == THeaderField::End) return status;
    if (header.Field == THeaderField::ContentLength && !header.Length) {
      throw TConnectionLost("Content-Length is not a number");
    }
    onLine(header);
  }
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
      throw TConnectionLost("body stalled");
    }
    QCoreApplication::processEvents();
    if (FStopDownload || FStage == kStageClosed) return 0;
  }
}

bool TUpdateRun::IsLastEntry() const {
  return FUpdateList && static_cast<std::size_t>(FFileIndex) == FUpdateList->size();
}

void TUpdateRun::TransferFile(const TUpdate& entry, std::int32_t index,
                              const std::filesystem::path& target) {
  TTargetFile file(target);
  FResumeFrom = file.Size();
  const TRequestUrl url = SplitRequestUrl(entry.Url);
  FUrlHost = url.Host;
  FUrlPath = url.Path;
  const TRoute route = RouteFor(url, Network().Proxy);
  const int headerTimeout = options_.HeaderTimeoutMs;

  // Only a plain 200 reply to HEAD announces the size of the file itself.
  std::optional<std::int64_t> fullSize;
  {
    TConnection socket(route, Network().CaFile, headerTimeout);
    socket.SendAll(HeadRequest(route, FUrlPath, FUrlHost), headerTimeout);
    std::optional<std::int64_t> announced;
    const std::optional<int> status =
        ReadReplyHeader(socket, headerTimeout, [&](const THeaderLine& header) {
          if (header.Field == THeaderField::ConnectionClose && IsLastEntry()) {
            AddHint(FormatText(TranslateText(Builtin(Txt::DownloadFailedFmt)), entry.FileName));
            FinishDownloads();
          } else if (header.Field == THeaderField::ContentLength) {
            announced = header.Length;
          }
        });
    CheckProxyReply(route, status);
    if (status == 200) fullSize = announced;
  }

  TConnection socket(route, Network().CaFile, headerTimeout);
  socket.SendAll(GetRequest(route, FUrlPath, FResumeFrom, FUrlHost), headerTimeout);
  std::optional<std::int64_t> replyLength;
  std::optional<std::int64_t> rangeStart;
  const std::optional<int> status =
      ReadReplyHeader(socket, headerTimeout, [&](const THeaderLine& header) {
        if (header.Field == THeaderField::ContentRange) {
          FRangeOk = true;
          rangeStart = header.RangeStart;
        } else if (header.Field == THeaderField::ContentLength) {
          replyLength = header.Length;
        }
      });
  FReplyStatus = status.value_or(0);
  CheckProxyReply(route, status);

  // A part is appended only when it starts where the file ends; a 200 reply is the whole
  // file, usable only when the file starts empty.
  const bool writable =
      (status == 206 && rangeStart == FResumeFrom) || (status == 200 && FResumeFrom == 0);
  if (!writable && !FRangeOk) return;

  std::vector<char> buffer(kBlockSize);
  // The package is hashed beside the transfer, the part already on disk first.
  std::optional<TSha256Stream> hash;
  if (!entry.PackageHash.empty()) {
    hash.emplace();
    std::ifstream resumed(target, std::ios::binary);
    for (std::int64_t left = FResumeFrom; left > 0 && resumed;) {
      resumed.read(buffer.data(),
                   static_cast<std::streamsize>(std::min<std::int64_t>(left, kBlockSize)));
      hash->Add(buffer.data(), static_cast<std::size_t>(resumed.gcount()));
      left -= resumed.gcount();
    }
  }
  std::int64_t written = 0;
  for (;;) {
    if (FStopDownload || FStage == kStageClosed) return;
    const std::int64_t onDisk = file.Size();
    if (fullSize && onDisk == *fullSize) {
      const bool matches =
          PackageMatches(entry, target, hash ? std::optional(hash->FinishHex()) : std::nullopt);
      if (IsLastEntry()) FinishDownloads();
      if (matches && FUpdateList && static_cast<std::size_t>(index) < FUpdateList->size()) {
        (*FUpdateList)[static_cast<std::size_t>(index)].Downloaded = true;
      }
      return;
    }
    if (!writable || !replyLength || *replyLength <= written) return;
    if (fullSize && onDisk > *fullSize) return;

    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), *replyLength - written));
    // With a hash, the bytes are received straight into the hash's block: no copy on this thread.
    char* const into = hash ? hash->NextBlock(want).data() : buffer.data();
    const std::size_t n = ReceiveBlock(socket, into, want);
    if (n == 0) return;
    file.Append(into, n);
    if (hash) hash->Commit(n);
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
  std::string refusal;
  std::string failure;
  // A package not on disk (not started yet, or deleted as damaged) counts as empty.
  const auto sizeOnDisk = [&place] {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(place.Path, ec);
    return ec ? 0 : size;
  };
  const std::uintmax_t before = sizeOnDisk();
  const auto started = std::chrono::steady_clock::now();
  view_.TransferStarted(Index + 1, FUpdateList ? static_cast<int>(FUpdateList->size()) : 0,
                        Entry.Url);
  {
    TTransferFlag active(FTransferActive);
    try {
      TransferFile(Entry, Index, place.Path);
    } catch (const TRouteRefused& e) {
      refusal = TranslateText(Builtin(e.Kind == TRouteRefused::TKind::Certificate
                                          ? Txt::CertificateRefused
                                          : Txt::ProxyRefused)) +
                ":" + e.what();
      failure = e.what();
    } catch (const std::exception& e) {
      lost = true;
      failure = e.what();
    }
  }
  const std::uintmax_t after = sizeOnDisk();
  if (failure.empty() && !Entry.Downloaded) {
    failure = FStage == kStageClosed ? "stopped by the close" : "not complete";
  }
  view_.TransferEnded({.Source = Entry.Url,
                       .Status = FReplyStatus,
                       .Bytes = static_cast<std::int64_t>(after < before ? 0 : after - before),
                       .Milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count(),
                       .Failure = failure});
  if (!refusal.empty() && FStage != kStageClosed) {
    AddHint(refusal);
    view_.Ask({refusal, kDownloadCaption, TBoxIcon::Error, TBoxButtons::Ok});
  }
  // The partial file stays on disk for the next run to resume.
  if (lost && FStage != kStageClosed) {
    // The wide ellipsis belongs to the Chinese text; a translation takes the ASCII one.
    view_.Ask({TranslateText(Builtin(Txt::ConnectionLost), '2') +
                   (TranslationActive() ? "..." : kEllipsisWide),
               {},
               TBoxIcon::None,
               TBoxButtons::Ok});
  }
}

}  // namespace pellucid
