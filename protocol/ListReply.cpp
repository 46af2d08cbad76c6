#include "protocol/ListReply.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "toolkit/ZlibDeflater.h"
#include "toolkit/ZlibInflater.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

// What starts the names after the zero; anything else there is not read.
constexpr std::string_view kOffersMark = "offers:";

// The area up to its first zero and what follows that zero.
std::pair<std::string, std::string> InflateArea(std::string_view payload) {
  std::string area = InflateBounded(payload, kListArea);
  const std::size_t end = area.find('\0');
  // The letters must end inside the area, at a zero of their own or of the zero fill.
  if (end == std::string::npos && area.size() >= kListArea) throw std::length_error("list");
  if (end == std::string::npos) return {std::move(area), {}};
  std::string rest = area.substr(end + 1);
  area.resize(end);
  return {std::move(area), std::move(rest)};
}

std::vector<std::string> ReadOffers(std::string_view rest) {
  std::vector<std::string> offers;
  if (!rest.starts_with(kOffersMark)) return offers;
  rest.remove_prefix(kOffersMark.size());
  rest = rest.substr(0, rest.find('\0'));
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    if (blank != 0) offers.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return offers;
}

// The most text whose letters, the zero after them, the mark and the names with a blank
// between each two still leave a zero to end the names inside the area.
std::size_t MaxTextBeforeOffers(const std::vector<std::string>& offers) {
  std::size_t names = 1 + kOffersMark.size() + 1;
  for (std::size_t i = 0; i < offers.size(); ++i) names += (i ? 1 : 0) + offers[i].size();
  if (names >= kListArea) return 0;
  return std::min(kMaxListText, (kListArea - names) / 2);
}

}  // namespace

std::string EncodeListReply(std::string_view text) {
  return DeflateBytes(TToolKit::EncodeStr(text));
}

std::optional<std::string> EncodeListReply(std::string_view text,
                                           const std::vector<std::string>& offers) {
  if (text.size() > MaxTextBeforeOffers(offers)) return std::nullopt;
  std::string area = TToolKit::EncodeStr(text);
  area += '\0';
  area += kOffersMark;
  for (std::size_t i = 0; i < offers.size(); ++i) area += (i ? " " : "") + offers[i];
  return DeflateBytes(area);
}

std::size_t MaxListTextBeside(const std::vector<std::string>& offers) {
  return offers.empty() ? kMaxListText : MaxTextBeforeOffers(offers);
}

std::vector<std::string> ListFileOffers(bool withSignature) {
  std::vector<std::string> offers{std::string(kListFileName)};
  if (withSignature) offers.emplace_back(kListSignatureName);
  return offers;
}

std::size_t ServerReplyRoom(bool withSignature, const std::vector<std::string>& moreOffers) {
  std::vector<std::string> offers = ListFileOffers(withSignature);
  offers.insert(offers.end(), moreOffers.begin(), moreOffers.end());
  return MaxListTextBeside(offers);
}

std::vector<std::string> ServerOffers(std::size_t textSize, bool withSignature,
                                      const std::vector<std::string>& moreOffers) {
  std::vector<std::string> offers = ListFileOffers(withSignature);
  std::vector<std::string> inFlight = offers;
  inFlight.emplace_back(kFilesInFlightOffer);
  for (std::vector<std::string>* names : {&offers, &inFlight}) {
    names->insert(names->end(), moreOffers.begin(), moreOffers.end());
  }
  const bool fits = textSize <= MaxListTextBeside(offers);
  return (textSize <= MaxListTextBeside(inFlight)) == fits ? inFlight : offers;
}

TListReply MakeListReply(std::string_view text, const std::vector<std::string>& offers) {
  if (offers.empty()) {
    if (text.size() > kMaxListText) return {EncodeListReply({}), false};
    return {EncodeListReply(text), true};
  }
  if (std::optional<std::string> both = EncodeListReply(text, offers)) return {*both, true};
  return {*EncodeListReply({}, offers), false};
}

std::string DecodeListReply(std::string_view payload) {
  return TToolKit::DecodeStr(InflateArea(payload).first);
}

TListReplyText ReadListReply(std::string_view payload) {
  auto [letters, rest] = InflateArea(payload);
  return {TToolKit::DecodeStr(letters), ReadOffers(rest)};
}

}  // namespace pellucid
