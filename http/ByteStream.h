#pragma once
// What the download's exchange reads and writes: a plain socket, or TLS on top of one.
#include <cstddef>
#include <string_view>

namespace pellucid {

class TByteStream {
 public:
  enum class TReceive { Data, Closed, Timeout };

  virtual ~TByteStream() = default;

  // Sends every byte, waiting at most timeoutMs whenever the peer does not take more.
  virtual void SendAll(std::string_view data, int timeoutMs) = 0;
  // Receives up to size bytes once some are readable within timeoutMs.
  virtual TReceive Receive(char* buffer, std::size_t size, int timeoutMs,
                           std::size_t& received) = 0;
  // Copies up to size bytes that have arrived, once some are readable within timeoutMs,
  // and leaves them in the stream for the next Receive.
  virtual TReceive Peek(char* buffer, std::size_t size, int timeoutMs, std::size_t& received) = 0;
};

}  // namespace pellucid
