// Stand-in for the checks of Chromium's base, enough to build Zucchini's library alone: a failed
// check prints its place and aborts; debug checks compile their condition but never run it.
#ifndef ZUCCHINI_SHIM_BASE_CHECK_H_
#define ZUCCHINI_SHIM_BASE_CHECK_H_

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/dcheck_is_on.h"

namespace zucchini_shim {

class Fatal {
 public:
  Fatal(const char* file, int line, const char* what) {
    Text << file << ":" << line << ": " << what << " ";
  }
  [[noreturn]] ~Fatal() {
    std::cerr << Text.str() << "\n";
    std::abort();
  }
  template <typename T>
  Fatal& operator<<(const T& value) {
    Text << value;
    return *this;
  }
  Fatal& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    Text << manipulator;
    return *this;
  }

 private:
  std::ostringstream Text;
};

struct Discard {
  template <typename T>
  Discard& operator<<(const T&) {
    return *this;
  }
};

struct Voidify {
  template <typename T>
  void operator&(T&&) {}
};

}  // namespace zucchini_shim

#define CHECK(condition)     \
  (condition)                \
      ? static_cast<void>(0) \
      : ::zucchini_shim::Voidify() & ::zucchini_shim::Fatal(__FILE__, __LINE__, #condition)
#define PCHECK(condition) CHECK(condition)
#define DCHECK(condition)                      \
  (true || (condition)) ? static_cast<void>(0) \
                        : ::zucchini_shim::Voidify() & ::zucchini_shim::Discard()
#define DPCHECK(condition) DCHECK(condition)
#define NOTREACHED() ::zucchini_shim::Fatal(__FILE__, __LINE__, "NOTREACHED")

#endif  // ZUCCHINI_SHIM_BASE_CHECK_H_
