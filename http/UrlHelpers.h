#pragma once
#include <string>
namespace pellucid {
std::string GetUrlHost(const std::string& url);
std::string GetUrlPath(const std::string& url);
}  // namespace pellucid
