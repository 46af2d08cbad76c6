// Stand-in for base's logging: errors to stderr, warnings and information dropped (the bench
// reads no log).
#ifndef ZUCCHINI_SHIM_BASE_LOGGING_H_
#define ZUCCHINI_SHIM_BASE_LOGGING_H_

#include <cstring>
#include <iostream>
#include <sstream>

#include "base/check_op.h"

namespace zucchini_shim {

class LogLine {
 public:
  explicit LogLine(const char* severity) { Text << severity << ": "; }
  ~LogLine() { std::cerr << Text.str() << "\n"; }
  template <typename T>
  LogLine& operator<<(const T& value) {
    Text << value;
    return *this;
  }
  LogLine& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    Text << manipulator;
    return *this;
  }

 private:
  std::ostringstream Text;
};

inline bool Shown(const char* severity) {
  return std::strcmp(severity, "INFO") != 0 && std::strcmp(severity, "WARNING") != 0;
}

}  // namespace zucchini_shim

#define LOG(severity)                \
  !::zucchini_shim::Shown(#severity) \
      ? static_cast<void>(0)         \
      : ::zucchini_shim::Voidify() & ::zucchini_shim::LogLine(#severity)
#define LOG_IF(severity, condition) !(condition) ? static_cast<void>(0) : LOG(severity)
#define PLOG(severity) LOG(severity)
#define VLOG(level) LOG(INFO)
#define DLOG(severity) DCHECK(false)

#endif  // ZUCCHINI_SHIM_BASE_LOGGING_H_
