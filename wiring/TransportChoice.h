#pragma once
// The transport Client.ini's mode names: HTTP for 1, TCP for 2 and 3.
#include <memory>

#include "transport/Transport.h"

namespace pellucid {

std::unique_ptr<TTransport> MakeTransport(const TTransportConfig& config);

}  // namespace pellucid
