#include "server/ServerCore.h"

#include <algorithm>
#include <utility>

namespace pellucid::server {

TServerCore::TServerCore(TServerOptions options)
    : Options(std::move(options)),
      Admission(static_cast<std::size_t>(std::max(Options.MaxClients, 1)),
                static_cast<std::size_t>(std::max(Options.MaxPerAddress, 0))),
      Catalogs(Options.Root) {}

void TServerCore::Register(std::uint64_t id, const std::shared_ptr<TSession>& session) {
  const std::lock_guard lock(mutex_);
  sessions_[id] = session;
}

void TServerCore::Forget(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

std::shared_ptr<TSession> TServerCore::Find(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.lock();
}

}  // namespace pellucid::server
