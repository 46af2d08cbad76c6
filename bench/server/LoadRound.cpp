#include "bench/server/LoadRound.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pellucid::bench {

using test::TClientKind;
using test::TClientOutcome;
using test::TLoadClients;

TLoadRow MeasureLoad(quint16 port, TClientKind kind, int clients, std::size_t size, int net,
                     std::chrono::seconds limit, int loops) {
  loops = std::max(1, std::min(loops, clients));
  std::vector<std::vector<TClientOutcome>> outcomes(static_cast<std::size_t>(loops));
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < loops; ++i) {
      const int count = clients / loops + (i < clients % loops ? 1 : 0);
      threads.emplace_back([&, i, count] {
        TLoadClients load({port, "big.bin.Zzip", size, nullptr});
        load.Add(kind, count, net + i, 100);
        load.Run(limit, [&](const TLoadClients& c) { return c.Pending(kind) == 0; });
        outcomes[static_cast<std::size_t>(i)] = load.Outcomes();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  TLoadRow row;
  row.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  row.MBps = static_cast<double>(size) * clients / 1e6 / row.Seconds;
  std::vector<double> took;
  for (const std::vector<TClientOutcome>& loop : outcomes) {
    for (const TClientOutcome& o : loop) {
      if (o.Completed) {
        took.push_back(std::chrono::duration<double>(o.Took).count());
      } else {
        ++row.Failures;
      }
    }
  }
  row.Downloads = static_cast<double>(took.size()) / row.Seconds;
  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    row.P50 = took[took.size() / 2];
    row.P99 = took[std::min(took.size() - 1, took.size() * 99 / 100)];
    row.Max = took.back();
  }
  return row;
}

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // utime and stime are the 12th and 13th fields after the command's closing parenthesis.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) fields >> field;
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace pellucid::bench
