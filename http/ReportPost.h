#pragma once
// An outcome report posted to its collector along the list's route: the same proxy and the
// same trust as the list and the packages, every wait ending by the report's deadline.
#include "http/HttpTransfer.h"
#include "transport/Transport.h"

namespace pellucid {

// The sender of the HTTP transport; it keeps its own copy of the settings.
TReportSender HttpReportSender(THttpSettings settings);

// One report: true when the collector answered 2xx by post.Deadline.
bool PostReport(const THttpSettings& settings, const TReportPost& post);

}  // namespace pellucid
