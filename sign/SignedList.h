#pragma once
// What makes an update list trustworthy beyond its signature: a serial that only grows and
// an expiry time, both in the trusted comment, and the place of the signature in the TCP
// list text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sign/Minisign.h"

namespace pellucid {

struct TFreshness {
  std::int64_t Timestamp = 0;  // seconds since 1970, when signed
  std::int64_t Serial = 0;     // grows with every publication
  std::int64_t Expires = 0;    // seconds since 1970
};

// "timestamp:T serial:S expires:E"
std::string FreshnessComment(const TFreshness& freshness);
// nullopt unless serial and expires are both given as decimal numbers.
std::optional<TFreshness> ReadFreshness(std::string_view trustedComment);

enum class TListVerdict { Accepted, Unsigned, BadSignature, RolledBack, Expired };

struct TListCheck {
  TListVerdict Verdict = TListVerdict::Unsigned;
  std::int64_t Serial = 0;  // of an accepted list
};

// Judges a list and its signature file against the key, the highest serial accepted so far
// and the time now (seconds since 1970). An empty signature file is an unsigned list.
TListCheck CheckSignedList(const TPublicKey& key, std::string_view list,
                           std::string_view signatureFile, std::int64_t highestSerial,
                           std::int64_t now);

// The TCP list text: the records, each ended by "#", then the signature file of exactly
// those records (empty when unsigned).
struct TSignedTcpText {
  std::string_view Records;
  std::string_view Signature;
};
TSignedTcpText SplitSignedTcpText(std::string_view text);

}  // namespace pellucid
