// Any bytes as the TCP list text the client decodes: one entry per record end, no field
// holds a separator that the split should have cut at, and a rollout read is a percent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/ListRollout.h"
#include "protocol/UpdateListFormat.h"
#include "toolkit/Gbk.h"

namespace {

// Positions of c that start a character.
std::size_t CountAtBoundaries(std::string_view s, char c) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += pellucid::GbkCharLength(s, i)) n += s[i] == c;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = pellucid::SplitTcpList(text);
  if (entries.size() != CountAtBoundaries(text, '#')) __builtin_trap();
  for (const pellucid::TListEntry& e : entries) {
    for (const std::string* field : {&e.FileName, &e.Ver, &e.Size}) {
      if (CountAtBoundaries(*field, '&') + CountAtBoundaries(*field, '#') != 0) __builtin_trap();
    }
    if (!e.Url.empty()) __builtin_trap();
  }
  const pellucid::TRollout rollout = pellucid::TcpListRollout(text);
  if (rollout.Percent < 0 || rollout.Percent > pellucid::kFullRollout) __builtin_trap();
  return 0;
}
