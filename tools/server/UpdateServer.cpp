#include "tools/server/UpdateServer.h"

#include <unistd.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/ListReply.h"
#include "toolkit/UpdateListFormat.h"
#include "tools/server/ServerCore.h"
#include "tools/server/ServerLog.h"
#include "tools/server/Session.h"

namespace pellucid::server {

namespace {

std::filesystem::path PackageDir(const std::filesystem::path& root) { return root / "Download"; }

bool IsInside(const std::filesystem::path& base, const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonicalBase = std::filesystem::weakly_canonical(base, ec);
  if (ec) return false;
  const auto canonicalPath = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const auto rel = canonicalPath.lexically_relative(canonicalBase);
  return !rel.empty() && *rel.begin() != "..";
}

// The TCP list form the publisher wrote beside update.txt (with hashes and signature), sent
// as it stands: the server never holds the key to sign a list of its own.
std::optional<std::string> PublishedListText(const std::filesystem::path& root) {
  std::ifstream in(PackageDir(root) / "update.tcp", std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string ListText(const std::vector<TCatalogEntry>& entries) {
  std::string text;
  for (const TCatalogEntry& e : entries) text += e.Name + "&" + e.Ver + "&" + e.Size + "#";
  return text;
}

std::shared_ptr<const TCatalog> LoadCatalog(const std::filesystem::path& root) {
  const std::filesystem::path listPath = PackageDir(root) / "update.txt";
  std::ifstream in(listPath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + listPath.string());
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The client's own reader decides: a list it refuses is served as no entries, which it
  // then reports as it would over HTTP.
  const std::optional<std::int32_t> count = UpdateListCount(content);
  // Every entry takes at least "&&#" of the list text; a larger count cannot be served and
  // must not be walked entry by entry.
  if (count && *count > static_cast<std::int32_t>(kMaxListText / 3)) {
    throw std::runtime_error("update.txt lists more than the protocol's list reply can carry (" +
                             std::to_string(*count) + " files)");
  }
  auto catalog = std::make_shared<TCatalog>();
  catalog->Readable = count.has_value();
  for (TListEntry& listed : ReadUpdateList(content).value_or(std::vector<TListEntry>{})) {
    TCatalogEntry e{std::move(listed.FileName), std::move(listed.Ver), std::move(listed.Size)};
    // The separators of the list text cannot stand inside its fields.
    for (const std::string* field : {&e.Name, &e.Ver, &e.Size}) {
      if (field->find_first_of("&#") != std::string::npos) {
        throw std::runtime_error("update.txt entry " + std::to_string(catalog->Entries.size() + 1) +
                                 " holds '&' or '#'");
      }
    }
    catalog->Entries.push_back(std::move(e));
  }
  const std::string text = PublishedListText(root).value_or(ListText(catalog->Entries));
  if (text.size() > kMaxListText) {
    throw std::runtime_error("update.txt lists more than the protocol's list reply can carry (" +
                             std::to_string(text.size()) + " > " + std::to_string(kMaxListText) +
                             " bytes)");
  }
  catalog->ListPayload = EncodeListReply(text);
  if (catalog->ListPayload.size() > kMaxPayload) throw std::runtime_error("list reply too long");
  return catalog;
}

std::filesystem::path OfferedPackage(const std::filesystem::path& root, const TCatalog& catalog,
                                     const std::string& gbkName) {
  const std::string shown = GbkToUtf8(gbkName);
  bool listed = false;
  for (const TCatalogEntry& e : catalog.Entries) listed = listed || e.Name == gbkName;
  if (!listed || !IsContainedName(gbkName)) throw std::runtime_error("file not offered: " + shown);
  const std::filesystem::path base = PackageDir(root);
  std::filesystem::path path = ResolveName(base, gbkName);
  if (!IsInside(base, path)) throw std::runtime_error("file outside the folder: " + shown);
  return path;
}

std::string CheckRoot(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec) || ::access(root.c_str(), R_OK | X_OK) != 0) {
    return root.string() + " is not a readable folder";
  }
  try {
    // Served, such a list offers nothing; at start-up it is surely a mistake.
    if (!LoadCatalog(root)->Readable) return "update.txt has no file count that the client reads";
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

namespace {

namespace asio = boost::asio;

int KernelBacklog() {
  // The kernel silently caps a larger backlog at net.core.somaxconn; ask for exactly that.
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int value = 0;
  return in >> value && value > 0 ? value : SOMAXCONN;
}

std::string PeerName(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

struct TUpdateServer::TImpl {
  explicit TImpl(TServerOptions options) : Core(std::move(options)) {}

  asio::awaitable<void> Accept();
  void Admit(asio::ip::tcp::socket socket);

  // Sessions end while the io_context is destroyed, and report to the core: it goes last.
  TServerCore Core;
  asio::io_context Io;
  asio::ip::tcp::acceptor Acceptor{Io};
  std::vector<std::thread> Workers;
  std::string Error;
  int Backlog = 0;
  std::uint64_t LastId = 0;
};

asio::awaitable<void> TUpdateServer::TImpl::Accept() {
  asio::steady_timer pause(Io);
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket =
        co_await Acceptor.async_accept(asio::any_io_executor(asio::make_strand(Io)),
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (!Acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or memory: the waiting connection stays in the backlog meanwhile.
      LogLine("server", "cannot accept: " + ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    Admit(std::move(socket));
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
    LogLine(name, "refused: " + decision.Refusal);
    socket.close(ec);
    return;
  }
  if (decision.Evict != 0) {
    if (const std::shared_ptr<TSession> quiet = Core.Find(decision.Evict)) {
      quiet->Close("quiet client closed to make room");
    }
  }
  auto session = std::make_shared<TSession>(Core, std::move(socket), id, name);
  Core.Register(id, session);
  session->Start();
}

TUpdateServer::TUpdateServer(TServerOptions options)
    : impl_(std::make_unique<TImpl>(std::move(options))) {}

TUpdateServer::~TUpdateServer() {
  impl_->Io.stop();
  for (std::thread& worker : impl_->Workers) worker.join();
}

bool TUpdateServer::Listen(const std::string& address, std::uint16_t port) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  asio::ip::tcp::acceptor& acceptor = impl_->Acceptor;
  if (!ec) acceptor.open(ip.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind({ip, port}, ec);
  impl_->Backlog = KernelBacklog();
  if (!ec) acceptor.listen(impl_->Backlog, ec);
  if (ec) {
    impl_->Error = ec.message();
    acceptor.close(ec);
    return false;
  }
  // sendfile has no flag against SIGPIPE: a client that left is reported by EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  asio::co_spawn(impl_->Io, impl_->Accept(), asio::detached);
  const unsigned threads = impl_->Core.Options.Threads > 0
                               ? static_cast<unsigned>(impl_->Core.Options.Threads)
                               : std::max(1U, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) impl_->Workers.emplace_back([this] { impl_->Io.run(); });
  return true;
}

std::string TUpdateServer::ErrorString() const { return impl_->Error; }

std::uint16_t TUpdateServer::ServerPort() const {
  boost::system::error_code ec;
  return impl_->Acceptor.local_endpoint(ec).port();
}

int TUpdateServer::Backlog() const { return impl_->Backlog; }

const TServerOptions& TUpdateServer::Options() const { return impl_->Core.Options; }

}  // namespace pellucid::server
