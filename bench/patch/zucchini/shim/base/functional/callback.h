#ifndef ZUCCHINI_SHIM_BASE_FUNCTIONAL_CALLBACK_H_
#define ZUCCHINI_SHIM_BASE_FUNCTIONAL_CALLBACK_H_

#include <functional>
#include <utility>

namespace base {

template <typename Signature>
class RepeatingCallback;

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> {
 public:
  RepeatingCallback() = default;
  explicit RepeatingCallback(std::function<R(Args...)> function) : Function(std::move(function)) {}
  R Run(Args... args) const { return Function(std::forward<Args>(args)...); }

 private:
  std::function<R(Args...)> Function;
};

}  // namespace base

#endif  // ZUCCHINI_SHIM_BASE_FUNCTIONAL_CALLBACK_H_
