#pragma once
// The decimal numbers of the system's texts, one function per rule. Each answers nullopt when
// the text does not follow its rule or the value does not fit in T; callers decide what that
// means (a default, a refusal, an error).
#include <optional>
#include <string_view>

namespace pellucid {

// One optional '+' or '-', then digits, nothing around them: the list's count and sizes, the
// numbers of a signed list's comment.
template <typename T>
std::optional<T> DecimalInteger(std::string_view text);

// A DecimalInteger with blanks and control characters around it: INI values, the numbers of
// the language files and of the kernel's settings files.
template <typename T>
std::optional<T> WholeNumber(std::string_view text);

// Digits only, no sign: HTTP status and header values, ports, resource numbers, the numbers of
// list tags and of command-line values.
template <typename T>
std::optional<T> DecimalDigits(std::string_view text);

}  // namespace pellucid
