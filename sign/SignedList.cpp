#include "sign/SignedList.h"

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

// The decimal value of "name:" among the blank-separated words of the comment.
std::optional<std::int64_t> CommentNumber(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    const std::size_t end = comment.find_first_of(" \t");
    const std::string_view word = comment.substr(0, end);
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == ':') {
      return DecimalInteger<std::int64_t>(word.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string FreshnessComment(const TFreshness& freshness) {
  return "timestamp:" + std::to_string(freshness.Timestamp) +
         " serial:" + std::to_string(freshness.Serial) +
         " expires:" + std::to_string(freshness.Expires);
}

std::optional<TFreshness> ReadFreshness(std::string_view trustedComment) {
  const auto serial = CommentNumber(trustedComment, "serial");
  const auto expires = CommentNumber(trustedComment, "expires");
  if (!serial || !expires) return std::nullopt;
  return TFreshness{CommentNumber(trustedComment, "timestamp").value_or(0), *serial, *expires};
}

TListCheck CheckSignedList(const TPublicKey& key, std::string_view list,
                           std::string_view signatureFile, std::int64_t highestSerial,
                           std::int64_t now) {
  // Nothing, or an error page where the signature file should be: no signature at all.
  if (!signatureFile.starts_with("untrusted comment: ")) return {};
  const TVerified verified = VerifyMessage(key, list, signatureFile);
  if (verified.Result != TVerifyResult::Good) return {TListVerdict::BadSignature};
  // A signed list that names no expiry could be replayed for ever: it is never fresh.
  const std::optional<TFreshness> freshness = ReadFreshness(verified.TrustedComment);
  if (!freshness || freshness->Expires <= now) return {TListVerdict::Expired};
  if (freshness->Serial < highestSerial) return {TListVerdict::RolledBack};
  return {TListVerdict::Accepted, freshness->Serial};
}

TSignedTcpText SplitSignedTcpText(std::string_view text) {
  // The records end where the list split finds its last separator: a '#' that is the trail
  // byte of a double-byte character ends nothing.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size(); i += GbkCharLength(text, i)) {
    if (text[i] == '#') end = i + 1;
  }
  return {text.substr(0, end), text.substr(end)};
}

}  // namespace pellucid
