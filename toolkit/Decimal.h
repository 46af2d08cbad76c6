#pragma once
// The decimal numbers of the system's texts, one function per rule. Each answers nullopt when
// the text does not follow its rule or the value does not fit in T; callers decide what that
// means (a default, a refusal, an error).
#include <optional>
#include <string_view>

namespace pellucid {

// One optional '+' or '-', then digits, nothing around them: the list's count and sizes.
template <typename T>
std::optional<T> DecimalInteger(std::string_view text);

// A DecimalInteger with blanks and control characters around it: INI values and the numbers
// of the language files.
template <typename T>
std::optional<T> WholeNumber(std::string_view text);

// Digits only, no sign: HTTP header values, ports and resource numbers.
template <typename T>
std::optional<T> DecimalDigits(std::string_view text);

}  // namespace pellucid
