#include "server/Request.h"

#include "toolkit/uSDK.h"

namespace pellucid::server {

TRequest ParseRequest(const TPacketHeader& header, std::string_view payload) {
  if (payload.size() > kMaxRequestPayload || !header.IsLast()) {
    return {TRequest::Kind::Bad, {}, TDrop::MalformedRequest, {}};
  }
  std::string text = TToolKit::DecodeStr(payload);
  if (header.Command == CMD_GETFILELIST) {
    if (text != "GetDownFileList") return {TRequest::Kind::Bad, {}, TDrop::UnknownListRequest, {}};
    return {TRequest::Kind::List, {}, {}, {}};
  }
  if (header.Command == CMD_GETFILE) return {TRequest::Kind::File, std::move(text), {}, {}};
  return {TRequest::Kind::Bad, {}, TDrop::UnknownCommand, " " + std::to_string(header.Command)};
}

}  // namespace pellucid::server
