#pragma once
// The step after a run's end when it has a report address: its report joins those waiting in
// the download directory, and all are posted, oldest first, on a thread of their own, within
// kReportBound of the end. Nothing of the run waits for it but the run's destruction.
#include <chrono>
#include <string>
#include <thread>

#include "engine/ReportQueue.h"
#include "transport/Transport.h"

namespace pellucid {

inline constexpr std::chrono::milliseconds kReportBound{2000};

class TReportStep {
 public:
  TReportStep() = default;
  ~TReportStep() { Wait(); }
  TReportStep(const TReportStep&) = delete;
  TReportStep& operator=(const TReportStep&) = delete;

  void Start(TReportSender sender, std::string url, std::string id, std::string body,
             TReportQueue queue);
  // Until the posts have ended, at most until the bound.
  void Wait();

 private:
  std::thread thread_;
};

}  // namespace pellucid
