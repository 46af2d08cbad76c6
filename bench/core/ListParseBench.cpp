// Time per entry of ReadUpdateList for lists of 1,000 entries to the most a list may have.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "protocol/UpdateListFormat.h"

namespace {

// Measures how long ReadUpdateList takes per entry as lists grow. MakeList writes a well-formed
// list with numbered name, version, size and URL tags, and BM_ReadUpdateList parses that one text
// over and over, so building it stays outside the timed loop.
std::string MakeList(int count) {
  std::string text = "[update]\r\n<FileCount>" + std::to_string(count) + "</FileCount>\r\n";
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    text += "<FileName" + n + ">bin\\module" + n + ".dll.Zzip</FileName" + n + "><Ver" + n +
            ">6.1.3." + n + "</Ver" + n + "><Size" + n + ">" + std::to_string(i * 977) + "</Size" +
            n + ">\r\n<Url" + n + ">http://127.0.0.1/Download/bin/module" + n + ".dll.Zzip</Url" +
            n + ">\r\n";
  }
  return text + "[/update]\r\n";
}

void BM_ReadUpdateList(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string text = MakeList(count);
  for (auto _ : state) {
    auto entries = pellucid::ReadUpdateList(text);
    // A list that fails to parse would give a meaningless time, so the benchmark is reported as an
    // error.
    if (!entries) {
      state.SkipWithError("list did not parse");
      break;
    }
    benchmark::DoNotOptimize(entries->data());
  }
  // The inverted rate gives seconds per entry: 10,000 entries parsed in 5 ms show as 0.5
  // microseconds.
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["list_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadUpdateList)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(static_cast<std::int64_t>(pellucid::kMaxListEntries))
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
