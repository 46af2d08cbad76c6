#include "server/UpdateServer.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "protocol/BusyReply.h"
#include "server/MetricsConnection.h"
#include "server/Refusal.h"
#include "server/ReportIntake.h"
#include "server/ReportStore.h"
#include "server/ServerCore.h"
#include "server/ServerLog.h"
#include "server/Session.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid::server {

namespace {

namespace asio = boost::asio;

int KernelBacklog() {
  // The kernel silently caps a larger backlog at net.core.somaxconn; ask for exactly that.
  std::ifstream in("/proc/sys/net/core/somaxconn");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const int value = WholeNumber<int>(text).value_or(0);
  return value > 0 ? value : SOMAXCONN;
}

// A refused client reads its reply and closes at once; one that does not is closed after this.
constexpr std::chrono::milliseconds kRefusalLinger{2000};

// A scraper needs one connection; a few more allow a second scraper and a curl. One address
// holds a share only, so that one client reconnecting as soon as it is let go cannot take
// every place from the scrapers of other addresses.
constexpr std::size_t kMaxMetricsConnections = 16;
constexpr std::size_t kMaxMetricsPerAddress = 4;
// Desks at market open report at once, many through one proxy; each holds its connection for
// one short exchange.
constexpr std::size_t kMaxReportConnections = 1024;
constexpr std::size_t kMaxReportConnectionsPerAddress = 64;

std::string PeerName(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

bool OpenAcceptor(asio::ip::tcp::acceptor& acceptor, const std::string& address, std::uint16_t port,
                  int backlog, std::string& error) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (!ec) acceptor.open(ip.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind({ip, port}, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) {
    error = ec.message();
    acceptor.close(ec);
    return false;
  }
  return true;
}

// The cores this process may run on (taskset, a cgroup's cpuset), not all the machine has:
// more loops than cores only take turns on them.
unsigned CoresAllowed() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

// Out of descriptors or memory: the waiting connection stays in the backlog meanwhile.
asio::awaitable<void> PauseAfter(const boost::system::error_code& error,
                                 asio::steady_timer& pause) {
  LogLine("server", "cannot accept: " + error.message());
  pause.expires_after(std::chrono::milliseconds(100));
  boost::system::error_code ec;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// One event loop per worker thread, each with its own epoll set: a connection lives on one
// loop, so its events never pass between threads. The first loop also accepts. The metrics
// have a loop and a thread of their own: a scrape never waits behind clients, nor they behind
// a scrape.
struct TUpdateServer::TImpl {
  using TWork = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit TImpl(TServerOptions options)
      : Core(std::move(options)), Loops(MakeLoops(Core.Options.Threads)) {
    for (const auto& loop : Loops) Work.emplace_back(loop->get_executor());
  }

  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops(int threads) {
    const unsigned count = threads > 0 ? static_cast<unsigned>(threads) : CoresAllowed();
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // Concurrency hint 1: each loop is run by exactly one thread.
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
  }

  asio::awaitable<void> Accept();
  // At market open thousands arrive at once: the whole backlog is taken in one turn, since each
  // accept left to a later turn of a loop busy with transfers starts a client late, and a full
  // backlog drops newcomers' handshakes until their retry a second or more later. An error
  // other than an empty backlog is returned.
  boost::system::error_code AdmitWaiting();
  asio::io_context::executor_type NextLoopExecutor() {
    return Loops[NextLoop++ % Loops.size()]->get_executor();
  }
  void Admit(asio::ip::tcp::socket socket);
  asio::awaitable<void> AcceptMetrics();

  // Sessions end while their loop is destroyed, and report to the core: it goes last.
  TServerCore Core;
  std::vector<std::unique_ptr<asio::io_context>> Loops;
  std::vector<TWork> Work;
  asio::ip::tcp::acceptor Acceptor{*Loops.front()};
  // Metrics connections give their places back while their loop is destroyed.
  // Made when the listener opens: a collector holds the connections of reporting desks too.
  std::optional<TMetricsPlaces> MetricsPlaces;
  asio::io_context MetricsLoop{1};
  TWork MetricsWork{MetricsLoop.get_executor()};
  asio::ip::tcp::acceptor MetricsAcceptor{MetricsLoop};
  // The store's writer answers its last reports through the intake as it closes: the intake goes
  // after it.
  std::unique_ptr<TReportIntake> Intake;
  std::unique_ptr<TReportStore> Reports;
  std::thread MetricsWorker;
  std::vector<std::thread> Workers;
  std::size_t NextLoop = 0;
  std::string Error;
  int Backlog = 0;
  std::uint64_t LastId = 0;
};

asio::awaitable<void> TUpdateServer::TImpl::Accept() {
  asio::steady_timer pause(*Loops.front());
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket = co_await Acceptor.async_accept(
        asio::any_io_executor(NextLoopExecutor()), asio::redirect_error(asio::use_awaitable, ec));
    if (!Acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (!ec) {
      Admit(std::move(socket));
      ec = AdmitWaiting();
    }
    if (ec) co_await PauseAfter(ec, pause);
  }
}

boost::system::error_code TUpdateServer::TImpl::AdmitWaiting() {
  for (;;) {
    const int fd = ::accept4(Acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    // Reset while it waited: the next one may be there.
    if (fd < 0 && (errno == ECONNABORTED || errno == EINTR)) continue;
    if (fd < 0) return {errno, boost::system::system_category()};
    asio::ip::tcp::socket socket(NextLoopExecutor());
    boost::system::error_code ec;
    socket.assign(Acceptor.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return ec;
    }
    Admit(std::move(socket));
  }
}

asio::awaitable<void> TUpdateServer::TImpl::AcceptMetrics() {
  asio::steady_timer pause(MetricsLoop);
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket =
        co_await MetricsAcceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!MetricsAcceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await PauseAfter(ec, pause);
      continue;
    }
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : peer.address().to_string();
    if (ec || !MetricsPlaces->Take(address)) {
      socket.close(ec);
      continue;
    }
    std::make_shared<TMetricsConnection>(
        std::move(socket),
        [this] {
          return Core.Metrics.Exposition(Core.Admission.Connections()) +
                 (Intake ? Intake->Exposition() : std::string());
        },
        std::chrono::milliseconds(Core.Options.IdleTimeoutMs), *MetricsPlaces, std::move(address),
        Intake ? TReportReply([this](const THttpRequest& request, const std::string& from) {
          return Intake->ReplyTo(request, from);
        })
               : TReportReply{})
        ->Start();
  }
}

void TUpdateServer::TImpl::Admit(asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone before it was accepted
  const std::string name = PeerName(peer);
  const std::uint64_t id = ++LastId;
  const TAdmission::TDecision decision = Core.Admission.Admit(id, peer.address().to_string());
  if (!decision.Admitted) {
    LogLine(name, "refused: " + std::string(Text(decision.Refusal)));
    Core.Metrics.Refused(decision.Refusal);
    RefuseWithReply(std::move(socket),
                    EncodeBusyReply(std::chrono::seconds(Core.Options.RetryAfterSeconds),
                                    Text(decision.Refusal)),
                    kRefusalLinger);
    return;
  }
  Core.Metrics.Accepted();
  if (decision.Evict != 0) {
    if (const std::shared_ptr<TSession> quiet = Core.Find(decision.Evict)) {
      quiet->Close(TDrop::MadeRoom);
    }
  }
  auto session = std::make_shared<TSession>(Core, std::move(socket), id, name);
  Core.Register(id, session);
  session->Start();
}

TUpdateServer::TUpdateServer(TServerOptions options)
    : impl_(std::make_unique<TImpl>(std::move(options))) {}

TUpdateServer::~TUpdateServer() {
  for (const auto& loop : impl_->Loops) loop->stop();
  impl_->MetricsLoop.stop();
  for (std::thread& worker : impl_->Workers) worker.join();
  if (impl_->MetricsWorker.joinable()) impl_->MetricsWorker.join();
}

bool TUpdateServer::Listen(const std::string& address, std::uint16_t port) {
  impl_->Backlog = KernelBacklog();
  if (!OpenAcceptor(impl_->Acceptor, address, port, impl_->Backlog, impl_->Error)) return false;
  // A client that left must never end the server, whatever writes to it: EPIPE tells instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Taking the waiting connections must never block the loop that accepts.
  boost::system::error_code ec;
  impl_->Acceptor.native_non_blocking(true, ec);
  if (ec) {
    impl_->Error = ec.message();
    impl_->Acceptor.close(ec);
    return false;
  }
  asio::co_spawn(*impl_->Loops.front(), impl_->Accept(), asio::detached);
  for (const auto& loop : impl_->Loops) {
    impl_->Workers.emplace_back([&context = *loop] { context.run(); });
  }
  return true;
}

TPrepared TUpdateServer::PrepareFiles() {
  TServerCore& core = impl_->Core;
  TPrepared prepared;
  std::shared_ptr<const TCatalog> catalog;
  try {
    catalog = core.Catalogs.Current();
  } catch (const std::exception& e) {
    prepared.Problems.push_back(std::string("update.txt: ") + e.what());
    return prepared;
  }
  std::vector<std::string> names = catalog->OtherFiles;
  for (const TCatalogEntry& entry : catalog->Entries) names.push_back(entry.Name);
  for (const std::string& name : names) {
    TDrop why{};
    const std::optional<std::filesystem::path> path =
        OfferedPackage(core.Options.Root, *catalog, name, why);
    const TOpened opened = path ? core.Files.Open(*path) : TOpened{nullptr, why, "", ""};
    if (opened.File) {
      ++prepared.Files;
      prepared.Bytes += static_cast<std::uintmax_t>(opened.File->Size);
      if (!opened.NoCopy.empty()) {
        prepared.Problems.push_back(GbkToUtf8(name) + ": it is sent without a copy (" +
                                    opened.NoCopy + ")");
      }
    } else {
      prepared.Problems.push_back(GbkToUtf8(name) + ": " + std::string(Text(opened.Problem)) +
                                  opened.Detail);
    }
  }
  return prepared;
}

bool TUpdateServer::CollectReports(const std::filesystem::path& file) {
  try {
    impl_->Reports = std::make_unique<TReportStore>(file);
  } catch (const std::exception& e) {
    impl_->Error = e.what();
    return false;
  }
  impl_->Intake = std::make_unique<TReportIntake>(
      *impl_->Reports, impl_->Core.Options.Root / "Download" / "update.txt");
  impl_->Core.Reports = impl_->Intake.get();
  impl_->Core.Catalogs.NameReportCommand();
  return true;
}

bool TUpdateServer::ListenMetrics(const std::string& address, std::uint16_t port) {
  // The kernel's backlog: a scraper's connection waits behind a flood's rather than being
  // dropped with it until its retry a second later.
  impl_->MetricsPlaces.emplace(
      impl_->Intake ? kMaxReportConnections : kMaxMetricsConnections,
      impl_->Intake ? kMaxReportConnectionsPerAddress : kMaxMetricsPerAddress);
  if (!OpenAcceptor(impl_->MetricsAcceptor, address, port, KernelBacklog(), impl_->Error)) {
    return false;
  }
  asio::co_spawn(impl_->MetricsLoop, impl_->AcceptMetrics(), asio::detached);
  impl_->MetricsWorker = std::thread([&context = impl_->MetricsLoop] { context.run(); });
  return true;
}

std::string TUpdateServer::ErrorString() const { return impl_->Error; }

std::uint16_t TUpdateServer::ServerPort() const {
  boost::system::error_code ec;
  return impl_->Acceptor.local_endpoint(ec).port();
}

std::uint16_t TUpdateServer::MetricsPort() const {
  boost::system::error_code ec;
  return impl_->MetricsAcceptor.local_endpoint(ec).port();
}

int TUpdateServer::Backlog() const { return impl_->Backlog; }

const TServerOptions& TUpdateServer::Options() const { return impl_->Core.Options; }

}  // namespace pellucid::server
