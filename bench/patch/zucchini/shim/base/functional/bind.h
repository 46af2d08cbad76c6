#ifndef ZUCCHINI_SHIM_BASE_FUNCTIONAL_BIND_H_
#define ZUCCHINI_SHIM_BASE_FUNCTIONAL_BIND_H_

#include "base/functional/callback.h"

namespace base {

template <typename R, typename... Args>
RepeatingCallback<R(Args...)> BindRepeating(R (*function)(Args...)) {
  return RepeatingCallback<R(Args...)>(function);
}

}  // namespace base

#endif  // ZUCCHINI_SHIM_BASE_FUNCTIONAL_BIND_H_
