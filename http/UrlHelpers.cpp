// STUB: replaced by the real implementation.
#include "http/UrlHelpers.h"

namespace pellucid {

std::string GetUrlHost(const std::string& url) { return url; }
std::string GetUrlPath(const std::string& url) { return url; }

}  // namespace pellucid
