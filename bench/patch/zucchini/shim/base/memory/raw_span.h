#ifndef ZUCCHINI_SHIM_BASE_MEMORY_RAW_SPAN_H_
#define ZUCCHINI_SHIM_BASE_MEMORY_RAW_SPAN_H_

#include "base/containers/span.h"
#include "base/memory/raw_ptr.h"

namespace base {

template <typename T, RawPtrTraits... Traits>
using raw_span = span<T>;

}  // namespace base

#endif  // ZUCCHINI_SHIM_BASE_MEMORY_RAW_SPAN_H_
