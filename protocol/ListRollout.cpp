#include "protocol/ListRollout.h"

#include <optional>

#include "protocol/UpdateListFormat.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

constexpr std::string_view kOpenTag = "<Rollout>";
constexpr std::string_view kCloseTag = "</Rollout>";
constexpr std::string_view kTcpWord = "rollout=";

}  // namespace

TRollout ReadRolloutPercent(std::string_view text) {
  const std::optional<std::int32_t> percent = DecimalDigits<std::int32_t>(text);
  if (!percent || *percent > kFullRollout) {
    return {TRollout::TState::Unreadable, 0, std::string(text)};
  }
  return {TRollout::TState::Given, *percent, {}};
}

TRollout HttpListRollout(std::string_view listText) {
  const std::string_view block = BetweenTags(listText, "[update]", "[/update]");
  const std::size_t open = FindGbkText(block, kOpenTag);
  if (open == std::string_view::npos) return {};
  const std::size_t from = open + kOpenTag.size();
  const std::size_t close = FindGbkText(block, kCloseTag, from);
  if (close == std::string_view::npos) {
    return {TRollout::TState::Unreadable, 0, std::string(block.substr(from, kCloseTag.size()))};
  }
  return ReadRolloutPercent(block.substr(from, close - from));
}

TRollout TcpListRollout(std::string_view records) {
  const std::size_t end = FindGbkChar(records, '#');
  if (end == std::string_view::npos) return {};
  const std::string_view record = records.substr(0, end);
  // The word follows the five fields every record may have; fields after it are someone
  // else's.
  constexpr int kFieldsBefore = 5;
  std::size_t start = 0;
  for (int field = 0;; ++field) {
    const std::size_t separator = FindGbkChar(record, '&', start);
    const std::string_view text = record.substr(
        start, separator == std::string_view::npos ? std::string_view::npos : separator - start);
    if (field >= kFieldsBefore && text.starts_with(kTcpWord)) {
      return ReadRolloutPercent(text.substr(kTcpWord.size()));
    }
    if (separator == std::string_view::npos) return {};
    start = separator + 1;
  }
}

std::string HttpRolloutTag(int percent) {
  if (percent >= kFullRollout) return {};
  return std::string(kOpenTag) + std::to_string(percent) + std::string(kCloseTag);
}

std::string TcpRolloutWord(int percent) {
  if (percent >= kFullRollout) return {};
  return "&" + std::string(kTcpWord) + std::to_string(percent);
}

}  // namespace pellucid
