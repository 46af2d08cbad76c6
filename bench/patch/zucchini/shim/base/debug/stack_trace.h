#ifndef ZUCCHINI_SHIM_BASE_DEBUG_STACK_TRACE_H_
#define ZUCCHINI_SHIM_BASE_DEBUG_STACK_TRACE_H_

#include <string>

namespace base::debug {

struct StackTrace {
  std::string ToString() const { return {}; }
};

}  // namespace base::debug

#endif  // ZUCCHINI_SHIM_BASE_DEBUG_STACK_TRACE_H_
