#include "server/Session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "protocol/ReportCommand.h"
#include "server/ReportIntake.h"
#include "server/Request.h"
#include "server/ServerCore.h"
#include "server/ServerLog.h"
#include "toolkit/Gbk.h"

namespace pellucid::server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// A client sends one request at a time; more than two pending is not a client of ours.
constexpr std::size_t kMaxPendingRequestBytes = 2 * kRequestArea;
// One sendfile takes many packets of the file's copy at once, with nothing copied through
// user space; after each the other connections of the thread have their turn.
constexpr std::size_t kBytesPerSend = 1 << 20;

bool ClientLeft(int error) { return error == EPIPE || error == ECONNRESET; }

}  // namespace

TSession::TSession(TServerCore& core, asio::ip::tcp::socket socket, std::uint64_t id,
                   std::string peer)
    : core_(core),
      socket_(std::move(socket)),
      watchdog_(socket_.get_executor()),
      id_(id),
      peer_(std::move(peer)) {}

TSession::~TSession() {
  core_.Forget(id_);
  core_.Admission.Leave(id_);
}

void TSession::Start() {
  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
  if (ec) {
    Drop(TDrop::CannotUseSocket, ": " + ec.message());
    return;
  }
  Expect(core_.Options.IdleTimeoutMs, TDrop::AskedNothing);
  auto self = shared_from_this();
  asio::co_spawn(
      socket_.get_executor(), [self]() { return self->Run(); }, asio::detached);
  asio::co_spawn(
      socket_.get_executor(), [self]() { return self->Watchdog(); }, asio::detached);
}

void TSession::Close(TDrop reason) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), reason] { self->Drop(reason); });
}

void TSession::Log(const std::string& line) const { LogLine(peer_, line); }

bool TSession::Drop(TDrop reason, const std::string& detail) {
  if (finished_) return false;
  Log("dropped: " + std::string(Text(reason)) + detail);
  core_.Metrics.Dropped(reason);
  dropped_ = true;
  return Finish();
}

bool TSession::Finish() {
  if (finished_) return false;
  finished_ = true;
  watchdog_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  return false;
}

void TSession::Expect(int withinMs, TDrop reason) {
  deadline_ = Clock::now() + std::chrono::milliseconds(withinMs);
  deadlineReason_ = reason;
  // The watchdog sleeps until the deadline it last saw; wake it for an earlier one.
  if (deadline_ < watchdog_.expiry()) watchdog_.cancel();
}

awaitable<void> TSession::Watchdog() {
  while (!finished_) {
    watchdog_.expires_at(deadline_);
    boost::system::error_code ec;
    co_await watchdog_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (!finished_ && deadline_ <= Clock::now()) Drop(deadlineReason_);
  }
}

awaitable<void> TSession::Run() {
  std::array<char, 4096> buffer;
  bool inRequest = false;
  bool quiet = false;
  while (!finished_) {
    TPacketHeader header;
    std::string_view payload;
    const TPacketReassembler::Status status = requests_.Next(header, payload);
    if (status == TPacketReassembler::Status::Bad) {
      Drop(TDrop::BadPacketTag);
      break;
    }
    if (status == TPacketReassembler::Status::Done) {
      inRequest = false;
      // Strictly request and reply: the next request waits until this reply is out.
      if (!co_await Handle(header, payload)) break;
      if (requests_.Buffered() == 0) {
        Expect(core_.Options.QuietTimeoutMs, TDrop::QuietTimeout);
        core_.Admission.Quiet(id_);
        quiet = true;
      }
      continue;
    }
    if (requests_.Buffered() > kMaxPendingRequestBytes) {
      Drop(TDrop::TooMuchRequestData);
      break;
    }
    // From its first byte a request has a fixed time to arrive whole: a drip does not extend it.
    if (requests_.Buffered() > 0 && !inRequest) {
      inRequest = true;
      Expect(core_.Options.RequestTimeoutMs, TDrop::RequestNotWhole);
    }
    boost::system::error_code ec;
    const std::size_t got = co_await socket_.async_read_some(
        asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (finished_ || ec) break;
    if (quiet) {
      quiet = false;
      // Chosen to make room just before it asked: its close is on the way, said here.
      if (!core_.Admission.Active(id_)) {
        Drop(TDrop::MadeRoom);
        break;
      }
    }
    requests_.Append(std::string_view(buffer.data(), got));
  }
  Finish();
}

awaitable<bool> TSession::Handle(const TPacketHeader& header, std::string_view payload) {
  // The report's JSON goes as it is, not in the letter form of the other requests.
  if (header.Command == CMD_REPORT && core_.Reports && header.IsLast()) {
    co_return co_await ServeReport(payload);
  }
  const TRequest request = ParseRequest(header, payload);
  bool served = false;
  switch (request.What) {
    case TRequest::Kind::List:
      core_.Metrics.ListRequested();
      served = co_await ServeList();
      break;
    case TRequest::Kind::File:
      served = co_await ServeFile(request.Name);
      break;
    case TRequest::Kind::Bad:
      served = Drop(request.Problem, request.Detail);
      break;
  }
  co_return served;
}

bool TSession::LoadCatalogOrDrop() {
  try {
    catalog_ = core_.Catalogs.Current();
    return true;
  } catch (const std::exception& e) {
    return Drop(TDrop::ListUnavailable, std::string(": ") + e.what());
  }
}

awaitable<bool> TSession::ServeReport(std::string_view body) {
  const std::string address = peer_.substr(0, peer_.rfind(':'));
  // The commit runs on the store's writer; this loop serves its transfers meanwhile.
  const TReportIntake::TTaken taken = co_await core_.Reports->Take(std::string(body), address);
  if (finished_) co_return false;
  if (!co_await Send(EncodePacket(CMD_REPORT, std::to_string(taken.Status) + " " + taken.Text))) {
    co_return false;
  }
  Log("report: " + std::to_string(taken.Status) + " " + taken.Text);
  co_return true;
}

awaitable<bool> TSession::ServeList() {
  // Looked at on every list request, so that a new release is served without a restart.
  if (!LoadCatalogOrDrop()) co_return false;
  const std::string packet = EncodePacket(CMD_GETFILELIST, catalog_->ListPayload);
  if (!co_await Send(packet)) co_return false;
  Log("list: " + std::to_string(catalog_->Entries.size()) + " entries" +
      (catalog_->Readable ? "" : " (update.txt is not a list the client reads)") +
      (catalog_->ReplyHoldsList ? "" : " (too long for the list reply: offered as update.txt)"));
  co_return true;
}

awaitable<bool> TSession::ServeFile(const std::string& name) {
  if (!catalog_ && !LoadCatalogOrDrop()) co_return false;
  const std::string shown = GbkToUtf8(name);
  TDrop notOffered{};
  const std::optional<std::filesystem::path> path =
      OfferedPackage(core_.Options.Root, *catalog_, name, notOffered);
  if (!path) co_return Drop(notOffered, ": " + shown);
  const TOpened opened = core_.Files.Open(*path);
  if (!opened.File) {
    const char* before = opened.Problem == TDrop::ShortRead ? " of " : " ";
    co_return Drop(opened.Problem, before + shown + opened.Detail);
  }
  const TOpenFile& file = *opened.File;
  Log("file: " + shown + " (" + std::to_string(file.Size) + " bytes)" +
      (opened.NoCopy.empty() ? "" : ", sent without a copy (" + opened.NoCopy + ")"));
  const Clock::time_point started = Clock::now();
  const bool complete = co_await SendPackets(file, shown);
  const Clock::duration took = Clock::now() - started;
  core_.Metrics.FileEnded(complete   ? TFileOutcome::Complete
                          : dropped_ ? TFileOutcome::Failed
                                     : TFileOutcome::ClosedByClient,
                          took);
  if (complete) {
    Log("sent " + shown + " (" + std::to_string(file.Size) + " bytes) in " + Seconds(took));
  }
  co_return complete;
}

awaitable<bool> TSession::SendPackets(const TOpenFile& file, const std::string& shown) {
  // Corked, the last packet's tail waits for nothing but the end of the file, and without a
  // copy a 12-byte header does not go out as a segment of its own.
  Cork(true);
  if (file.Frames >= 0) {
    if (!co_await SendFile(file.Frames, 0, file.FramesSize, shown)) co_return false;
  } else {
    off_t offset = 0;
    do {
      const auto chunk = static_cast<std::size_t>(
          std::min<off_t>(file.Size - offset, static_cast<off_t>(kMaxPayload)));
      const bool last = offset + static_cast<off_t>(chunk) == file.Size;
      if (!co_await Send(EncodePacketHeader(CMD_GETFILE, chunk, last ? kLastPacket : kMorePackets)))
        co_return false;
      if (chunk > 0 &&
          !co_await SendFile(file.Source, offset, offset + static_cast<off_t>(chunk), shown)) {
        co_return false;
      }
      offset += static_cast<off_t>(chunk);
    } while (offset < file.Size);
  }
  Cork(false);
  co_return true;
}

awaitable<bool> TSession::SendFile(int fd, off_t offset, off_t end, const std::string& shown) {
  while (offset < end) {
    const auto count = std::min<std::size_t>(kBytesPerSend, static_cast<std::size_t>(end - offset));
    const ssize_t n = ::sendfile(socket_.native_handle(), fd, &offset, count);
    if (n > 0) {
      core_.Metrics.Sent(static_cast<std::size_t>(n));
      Expect(core_.Options.IdleTimeoutMs, TDrop::TakesNoData);
      co_await asio::post(socket_.get_executor(), use_awaitable);
      if (finished_) co_return false;
    } else if (n == 0) {
      // The file shrank after it was opened.
      co_return Drop(TDrop::ShortRead, " of " + shown);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Expect(core_.Options.IdleTimeoutMs, TDrop::TakesNoData);
      if (!co_await WaitWritable()) co_return false;
    } else if (ClientLeft(errno)) {
      Log("closed by the client during " + shown);
      co_return Finish();
    } else if (errno != EINTR) {
      co_return Drop(TDrop::SendFailed, std::string(": ") + std::strerror(errno));
    }
  }
  co_return true;
}

void TSession::Cork(bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

awaitable<bool> TSession::WaitWritable() {
  boost::system::error_code ec;
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_write,
                              asio::redirect_error(use_awaitable, ec));
  co_return !finished_ && !ec;
}

awaitable<bool> TSession::Send(std::string_view bytes) {
  Expect(core_.Options.IdleTimeoutMs, TDrop::TakesNoData);
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      core_.Metrics.Sent(static_cast<std::size_t>(sent));
      Expect(core_.Options.IdleTimeoutMs, TDrop::TakesNoData);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await WaitWritable()) co_return false;
    } else if (errno != EINTR) {
      co_return ClientLeft(errno)
          ? Finish()
          : Drop(TDrop::SendFailed, std::string(": ") + std::strerror(errno));
    }
  }
  co_return true;
}

}  // namespace pellucid::server
