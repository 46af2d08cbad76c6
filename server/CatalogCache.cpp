#include "server/CatalogCache.h"

#include <utility>

#include "protocol/ReportCommand.h"

namespace pellucid::server {

TCatalogCache::TCatalogCache(std::filesystem::path root) : root_(std::move(root)) {}

TCatalogCache::TStamp TCatalogCache::StampNow() const {
  TStamp stamp;
  for (const std::filesystem::path& path : CatalogFiles(root_)) {
    stamp.push_back(TFileStamp::Of(path));
  }
  return stamp;
}

bool TCatalogCache::OlderThan(const TStamp& stamp, const timespec& tick) {
  for (const TFileStamp& file : stamp) {
    if (file.Exists && !file.OlderThan(tick)) return false;
  }
  return true;
}

void TCatalogCache::NameReportCommand() {
  const std::lock_guard lock(mutex_);
  namesReportCommand_ = true;
  catalog_.reset();
}

std::shared_ptr<const TCatalog> TCatalogCache::Current() {
  // Stamped before reading: a change during the reading shows at the next request.
  const timespec stamped = CoarseNow();
  const TStamp stamp = StampNow();
  bool namesReportCommand = false;
  {
    const std::lock_guard lock(mutex_);
    if (catalog_ && stamp == stamp_) return catalog_;
    namesReportCommand = namesReportCommand_;
  }
  std::shared_ptr<const TCatalog> catalog =
      LoadCatalog(root_, namesReportCommand ? std::vector<std::string>{ReportCommandOffer()}
                                            : std::vector<std::string>{});
  if (OlderThan(stamp, stamped)) {
    const std::lock_guard lock(mutex_);
    stamp_ = stamp;
    catalog_ = catalog;
  }
  return catalog;
}

}  // namespace pellucid::server
