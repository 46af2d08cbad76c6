#pragma once
// An environment variable set (or unset, with nullopt) for one scope, its old value put back
// at the end.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace pellucid::test {

class TScopedVariable {
 public:
  TScopedVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    Set(value);
  }
  ~TScopedVariable() { Set(saved_); }
  TScopedVariable(const TScopedVariable&) = delete;
  TScopedVariable& operator=(const TScopedVariable&) = delete;

 private:
  void Set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  const std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace pellucid::test
