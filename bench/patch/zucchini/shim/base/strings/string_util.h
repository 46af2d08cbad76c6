#ifndef ZUCCHINI_SHIM_BASE_STRINGS_STRING_UTIL_H_
#define ZUCCHINI_SHIM_BASE_STRINGS_STRING_UTIL_H_

namespace base {

template <typename Char>
constexpr bool IsAsciiDigit(Char c) {
  return c >= '0' && c <= '9';
}

}  // namespace base

#endif  // ZUCCHINI_SHIM_BASE_STRINGS_STRING_UTIL_H_
