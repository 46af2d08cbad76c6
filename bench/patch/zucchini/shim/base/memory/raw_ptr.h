// Plain pointers in place of base's checked ones (a release build without the checks).
#ifndef ZUCCHINI_SHIM_BASE_MEMORY_RAW_PTR_H_
#define ZUCCHINI_SHIM_BASE_MEMORY_RAW_PTR_H_

namespace base {

enum class RawPtrTraits { kEmpty, kMayDangle, kAllowPtrArithmetic };

template <typename T, RawPtrTraits... Traits>
using raw_ptr = T*;

}  // namespace base

using base::raw_ptr;
constexpr auto DanglingUntriaged = base::RawPtrTraits::kMayDangle;
constexpr auto AllowPtrArithmetic = base::RawPtrTraits::kAllowPtrArithmetic;

#endif  // ZUCCHINI_SHIM_BASE_MEMORY_RAW_PTR_H_
