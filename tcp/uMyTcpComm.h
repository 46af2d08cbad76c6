#pragma once
// STUB: replaced by the real channel.
namespace pellucid {
class TMyTcpComm {};
}  // namespace pellucid
