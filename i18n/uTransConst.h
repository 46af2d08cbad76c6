#pragma once
// The default text table of window translation keys, shared by the client's programs.
#include <array>
#include <cstddef>

namespace pellucid {

struct TTransConst {
  const char* Key;
  const char* ResId;
  const char* DefaultText;  // UTF-8 here; the window's current text is the default at run time
};

inline constexpr std::size_t kTransConstRows = 1632;
extern const std::array<TTransConst, kTransConstRows> TransConstTable;
extern const std::array<const char*, 10> ModuleKeys;

}  // namespace pellucid
