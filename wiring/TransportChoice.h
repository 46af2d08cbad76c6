#pragma once
// The transport of the route Client.ini gives.
#include <memory>

#include "transport/Transport.h"

namespace pellucid {

std::unique_ptr<TTransport> MakeTransport(const TTransportConfig& config);

}  // namespace pellucid
