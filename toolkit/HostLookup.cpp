#include "toolkit/HostLookup.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace pellucid {

namespace {

// What the look-up's thread and its waiter share; the last of the two to let go frees it.
struct TPendingLookup {
  std::mutex Mutex;
  std::condition_variable Done;
  std::optional<THostAddresses> Found;
};

}  // namespace

THostAddresses LookUpHost(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return {{}, host + ": " + ::gai_strerror(rc)};
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  THostAddresses addresses;
  for (const addrinfo* at = found; at; at = at->ai_next) {
    if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TSocketAddress address{at->ai_family, at->ai_socktype, at->ai_protocol, {}, at->ai_addrlen};
    std::memcpy(&address.Address, at->ai_addr, at->ai_addrlen);
    addresses.Addresses.push_back(address);
  }
  return addresses;
}

THostAddresses LookUpHost(const std::string& host, const std::string& port,
                          std::chrono::steady_clock::time_point deadline) {
  const auto pending = std::make_shared<TPendingLookup>();
  try {
    std::thread([pending, host, port] {
      THostAddresses found = LookUpHost(host, port);
      const std::lock_guard lock(pending->Mutex);
      pending->Found = std::move(found);
      pending->Done.notify_one();
    }).detach();
  } catch (const std::exception& e) {
    return {{}, host + ": " + e.what()};
  }
  std::unique_lock lock(pending->Mutex);
  if (!pending->Done.wait_until(lock, deadline,
                                [&pending] { return pending->Found.has_value(); })) {
    return {{}, host + ": look-up timed out"};
  }
  return *std::move(pending->Found);
}

}  // namespace pellucid
