#pragma once
// How many packages a client keeps in flight at once, as the HTTP list's block carries it
// ("<Connections>4</Connections>"). Readers that do not know the tag pass over it, and it lies
// inside what the list's signature covers. A list without it is fetched one package at a time.
#include <optional>
#include <string>
#include <string_view>

namespace pellucid {

inline constexpr std::string_view kConnectionsTag = "Connections";
inline constexpr int kMaxConnections = 16;

// "1" to "16", digits only; nothing for any other text.
std::optional<int> ReadConnections(std::string_view text);
// The list's count; nothing when the list has none or one that cannot be read.
std::optional<int> HttpListConnections(std::string_view listText);
// What the publisher writes into the block: empty for 1, so that such lists stay as they were.
std::string HttpConnectionsTag(int connections);

}  // namespace pellucid
