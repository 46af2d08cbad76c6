#pragma once
// An outcome report sent to the project's server over the TCP protocol, with the command its
// list reply named, on a connection of its own; every wait ends by the report's deadline.
#include <cstdint>
#include <string>

#include "transport/Transport.h"

namespace pellucid {

// addr and port as Client.ini gives them ("" for 127.0.0.1 and 3800).
TReportSender TcpReportSender(std::string addr, std::string port, std::uint16_t command);

}  // namespace pellucid
