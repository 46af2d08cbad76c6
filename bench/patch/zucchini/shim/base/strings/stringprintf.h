#ifndef ZUCCHINI_SHIM_BASE_STRINGS_STRINGPRINTF_H_
#define ZUCCHINI_SHIM_BASE_STRINGS_STRINGPRINTF_H_

#include <cstdio>
#include <string>

namespace base {

template <typename... Args>
std::string StringPrintf(const char* format, Args... args) {
  const int length = std::snprintf(nullptr, 0, format, args...);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, args...);
  text.pop_back();
  return text;
}

}  // namespace base

#endif  // ZUCCHINI_SHIM_BASE_STRINGS_STRINGPRINTF_H_
