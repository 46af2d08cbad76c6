#pragma once
// Who may hold a connection to the update server. Connections are counted against a
// server-wide cap and a per-address cap; a served client waiting quietly for its next request
// may be closed to make room, the one waiting longest first, so that an idle crowd cannot
// lock new clients out. Sockets stay outside: connections are ids.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/Reasons.h"

namespace pellucid::server {

class TAdmission {
 public:
  // maxPerAddress 0: no per-address cap (behind a balancer every client has its address).
  TAdmission(std::size_t maxClients, std::size_t maxPerAddress);

  struct TDecision {
    bool Admitted = false;
    std::uint64_t Evict = 0;  // a quiet connection to close for this one, 0 for none
    TRefusal Refusal{};       // why not admitted
  };
  // An admitted connection counts against both caps until Leave.
  TDecision Admit(std::uint64_t id, const std::string& address);
  // Served and waiting for its next request: may be closed to make room.
  void Quiet(std::uint64_t id);
  // Asks again; false when it was already chosen to make room.
  bool Active(std::uint64_t id);
  void Leave(std::uint64_t id);
  std::size_t Connections() const;

 private:
  struct TEntry {
    std::string Address;
    bool Quiet = false;
    bool Evicted = false;
    std::list<std::uint64_t>::iterator QuietAt;
  };

  const std::size_t maxClients_;
  const std::size_t maxPerAddress_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, TEntry> entries_;
  std::unordered_map<std::string, std::size_t> perAddress_;
  std::list<std::uint64_t> quiet_;  // longest waiting first
  std::size_t evicted_ = 0;         // chosen to make room, not yet gone
};

}  // namespace pellucid::server
