#pragma once
// One round of the file service under load: every client at once fetching one package, and
// the figures the server benchmarks print of it. Shared by the load bench and the bench of
// the file service while reports arrive.
#include <sys/types.h>

#include <QtGlobal>
#include <chrono>
#include <cstddef>

#include "tests/support/LoadClients.h"

namespace pellucid::bench {

struct TLoadRow {
  double Seconds = 0;
  double MBps = 0;
  double Downloads = 0;  // whole packages a second
  double P50 = 0;
  double P99 = 0;
  double Max = 0;  // the slowest client: a connection the server let wait shows here first
  int Failures = 0;
  long PeakKiB = -1;
  double CpuSeconds = -1;  // the server's, user and system
};

// clients of kind fetch the package of size bytes from 127.0.0.1:port, all at once, from
// source addresses 127.<net>.x.y (with several loops, 127.<net + loop>.x.y); the clock runs
// from the first connect to the last byte, and clients still fetching after limit count as
// failures. Several client loops, each on a thread of its own, take more than one core's worth
// of bytes from a server that has several.
TLoadRow MeasureLoad(quint16 port, test::TClientKind kind, int clients, std::size_t size, int net,
                     std::chrono::seconds limit = std::chrono::seconds(600), int loops = 1);

// The CPU time of process pid so far, user and system, in seconds.
double CpuSeconds(pid_t pid);

}  // namespace pellucid::bench
