#include "protocol/ListConnections.h"

#include "protocol/UpdateListFormat.h"
#include "toolkit/Decimal.h"

namespace pellucid {

std::optional<int> ReadConnections(std::string_view text) {
  const std::optional<std::int32_t> count = DecimalDigits<std::int32_t>(text);
  if (!count || *count < 1 || *count > kMaxConnections) return std::nullopt;
  return *count;
}

std::optional<int> HttpListConnections(std::string_view listText) {
  const TListTagText tag = HttpListTag(listText, kConnectionsTag);
  if (!tag.Found || !tag.Closed) return std::nullopt;
  return ReadConnections(tag.Text);
}

std::string HttpConnectionsTag(int connections) {
  if (connections <= 1) return {};
  const std::string word(kConnectionsTag);
  return "<" + word + ">" + std::to_string(connections) + "</" + word + ">";
}

}  // namespace pellucid
