#include "protocol/ListRollout.h"

#include <optional>

#include "protocol/UpdateListFormat.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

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
  const TListTagText tag = HttpListTag(listText, kRolloutTag);
  if (!tag.Found) return {};
  if (!tag.Closed) {
    // As much as a closing tag would have taken.
    constexpr std::size_t kShown = kRolloutTag.size() + std::string_view("</>").size();
    return {TRollout::TState::Unreadable, 0, std::string(tag.Text.substr(0, kShown))};
  }
  return ReadRolloutPercent(tag.Text);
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
  const std::string word(kRolloutTag);
  return "<" + word + ">" + std::to_string(percent) + "</" + word + ">";
}

std::string TcpRolloutWord(int percent) {
  if (percent >= kFullRollout) return {};
  return "&" + std::string(kTcpWord) + std::to_string(percent);
}

}  // namespace pellucid
