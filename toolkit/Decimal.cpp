/*
 * Parses decimal text by three rules that differ in the signs and surroundings they accept. Each
 * public function checks the start of the text itself, directly or through DecimalInteger, and
 * leaves conversion and range to WholeText.
 */
#include "toolkit/Decimal.h"

#include <charconv>
#include <cstdint>

#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

bool StartsWithDigit(std::string_view text) {
  return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

// from_chars over the whole text; it takes a '-' for signed T and never a '+' or a blank.
template <typename T>
std::optional<T> WholeText(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // "12x" fails because parsing stops before the x, and 70000 fails for uint16_t as out of range.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

template <typename T>
std::optional<T> DecimalInteger(std::string_view text) {
  const bool hasSign = !text.empty() && (text.front() == '+' || text.front() == '-');
  // A digit must follow the sign: otherwise "+-5" would lose its '+' below and pass as -5.
  if (!StartsWithDigit(hasSign ? text.substr(1) : text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  return WholeText<T>(text);
}

template <typename T>
std::optional<T> WholeNumber(std::string_view text) {
  return DecimalInteger<T>(TrimControls(text));
}

template <typename T>
std::optional<T> DecimalDigits(std::string_view text) {
  // Refuses "-5", which WholeText would accept for a signed T.
  if (!StartsWithDigit(text)) return std::nullopt;
  return WholeText<T>(text);
}

// The template bodies are visible only here, so a caller needing another T must add its
// instantiation to this list.
template std::optional<std::int32_t> DecimalInteger(std::string_view);
template std::optional<std::int64_t> DecimalInteger(std::string_view);
template std::optional<std::int32_t> WholeNumber(std::string_view);
template std::optional<std::int64_t> WholeNumber(std::string_view);
template std::optional<std::uint16_t> WholeNumber(std::string_view);
template std::optional<std::int32_t> DecimalDigits(std::string_view);
template std::optional<std::int64_t> DecimalDigits(std::string_view);
template std::optional<std::uint16_t> DecimalDigits(std::string_view);

}  // namespace pellucid
