#ifndef ZUCCHINI_SHIM_BASE_MEMORY_RAW_REF_H_
#define ZUCCHINI_SHIM_BASE_MEMORY_RAW_REF_H_

#include <memory>

#include "base/memory/raw_ptr.h"

namespace base {

template <typename T, RawPtrTraits... Traits>
class raw_ref {
 public:
  explicit raw_ref(T& target) : Target(std::addressof(target)) {}
  template <typename U>
  raw_ref(const raw_ref<U>& other) : Target(&*other) {}
  T& operator*() const { return *Target; }
  T* operator->() const { return Target; }
  T& get() const { return *Target; }

 private:
  T* Target;
};

}  // namespace base

using base::raw_ref;

#endif  // ZUCCHINI_SHIM_BASE_MEMORY_RAW_REF_H_
