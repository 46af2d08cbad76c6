#pragma once
// What the connections of one server share.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "server/Admission.h"
#include "server/CatalogCache.h"
#include "server/Metrics.h"
#include "server/OpenFiles.h"
#include "server/UpdateServer.h"

namespace pellucid::server {

class TSession;
class TReportIntake;

class TServerCore {
 public:
  explicit TServerCore(TServerOptions options);

  const TServerOptions Options;
  TAdmission Admission;
  TCatalogCache Catalogs;
  TOpenFiles Files;
  TServerMetrics Metrics;
  // Set when the server collects reports, before it listens.
  TReportIntake* Reports = nullptr;

  // Sessions by id, so that a quiet one can be closed to make room for a newcomer.
  void Register(std::uint64_t id, const std::shared_ptr<TSession>& session);
  void Forget(std::uint64_t id);
  std::shared_ptr<TSession> Find(std::uint64_t id);

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<TSession>> sessions_;
};

}  // namespace pellucid::server
