// STUB: replaced by the real implementation.
#include "toolkit/ZlibInflater.h"

namespace pellucid {

ZlibInflater::ZlibInflater() {}
ZlibInflater::~ZlibInflater() {}
ZlibInflater::Status ZlibInflater::Inflate(const unsigned char*, std::size_t, std::size_t& c, unsigned char*, std::size_t, std::size_t& p) { c = 0; p = 0; return Status::Error; }
std::uint64_t InflateFile(const std::filesystem::path&, const std::filesystem::path&) { throw ZlibError("not built"); }
std::string InflateBounded(std::string_view, std::size_t) { throw ZlibError("not built"); }
std::string DeflateBytes(std::string_view s) { return std::string(s); }

}  // namespace pellucid
