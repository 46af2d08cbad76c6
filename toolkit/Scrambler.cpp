// STUB: replaced by the real implementation.
#include "toolkit/uSDK.h"

namespace pellucid {

std::string TToolKit::EncodeStr(std::string_view Source) { return std::string(Source); }
std::string TToolKit::DecodeStr(std::string_view Letters) { return std::string(Letters); }

}  // namespace pellucid
