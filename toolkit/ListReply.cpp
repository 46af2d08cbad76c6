#include "toolkit/ListReply.h"

#include <stdexcept>

#include "toolkit/ZlibDeflater.h"
#include "toolkit/ZlibInflater.h"
#include "toolkit/uSDK.h"

namespace pellucid {

std::string EncodeListReply(std::string_view text) {
  return DeflateBytes(TToolKit::EncodeStr(text));
}

std::string DecodeListReply(std::string_view payload) {
  std::string area = InflateBounded(payload, kListArea);
  const std::size_t end = area.find('\0');
  // The letters must end inside the area, at a zero of their own or of the zero fill.
  if (end == std::string::npos && area.size() >= kListArea) throw std::length_error("list");
  if (end != std::string::npos) area.resize(end);
  return TToolKit::DecodeStr(area);
}

}  // namespace pellucid
