#include "engine/ReportStep.h"

#include <exception>
#include <utility>
#include <vector>

namespace pellucid {

namespace {

void PostAll(const TReportSender& sender, const std::string& url, const std::string& id,
             const std::string& body, const TReportQueue& queue,
             std::chrono::steady_clock::time_point deadline) {
  std::vector<TWaitingReport> waiting;
  if (queue.Put(id, body)) {
    waiting = queue.Waiting();
  } else {
    waiting = queue.Waiting();
    waiting.push_back({{}, body});
  }
  for (const TWaitingReport& report : waiting) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    bool acknowledged = false;
    try {
      acknowledged = sender({url, report.Body, deadline});
    } catch (const std::exception&) {
      acknowledged = false;
    }
    // A collector that took none now takes none of the others before the bound either.
    if (!acknowledged) return;
    if (!report.File.empty()) TReportQueue::Remove(report);
  }
}

}  // namespace

void TReportStep::Start(TReportSender sender, std::string url, std::string id, std::string body,
                        TReportQueue queue) {
  Wait();
  const auto deadline = std::chrono::steady_clock::now() + kReportBound;
  thread_ = std::thread([sender = std::move(sender), url = std::move(url), id = std::move(id),
                         body = std::move(body), queue = std::move(queue),
                         deadline] { PostAll(sender, url, id, body, queue, deadline); });
}

void TReportStep::Wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace pellucid
