#pragma once
// Host names to the addresses of a stream socket. The system's resolver takes no deadline: a
// name server that never answers holds it for its own time-outs and attempts (30 s and more).
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace pellucid {

struct TSocketAddress {
  int Family = 0;
  int Type = 0;
  int Protocol = 0;
  sockaddr_storage Address{};
  socklen_t Length = 0;
};

struct THostAddresses {
  std::vector<TSocketAddress> Addresses;
  std::string Error;  // empty when the name was found
};

// As long as the resolver takes.
THostAddresses LookUpHost(const std::string& host, const std::string& port);

// Ends by deadline: the look-up runs on a thread of its own that holds only its own copies,
// and an answer that comes later is dropped with it.
THostAddresses LookUpHost(const std::string& host, const std::string& port,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace pellucid
