#pragma once
// The samples of a Prometheus text exposition, by name and labels as written
// (name{label="value"}), for tests to look up.
#include <map>
#include <sstream>
#include <string>

namespace pellucid::test {

inline std::map<std::string, std::string> MetricSamples(const std::string& exposition) {
  std::map<std::string, std::string> samples;
  std::istringstream in(exposition);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

}  // namespace pellucid::test
