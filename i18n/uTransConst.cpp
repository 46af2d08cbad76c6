// STUB: replaced by the real implementation.
#include "i18n/uTransConst.h"

namespace pellucid {

const std::array<TTransConst, kTransConstRows> TransConstTable{};
const std::array<const char*, 10> ModuleKeys{};

}  // namespace pellucid
