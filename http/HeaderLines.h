#pragma once
// The lines of a reply header taken from a stream in bulk: what has arrived is peeked at, and
// only the header's own bytes are received, so that the body's first byte stays in the stream.
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "http/ByteStream.h"
#include "http/HttpHeaderReader.h"

namespace pellucid {

class THeaderLines {
 public:
  // timeoutMs bounds each wait for more bytes. With keepWaiting, a wait is cut into slices
  // of 100 ms, and keepWaiting is asked every 100 ms while the header is awaited, whether
  // bytes come or not; false ends the read.
  THeaderLines(TByteStream& stream, int timeoutMs, std::function<bool()> keepWaiting = {});

  // The next line with its CR LF; empty when no byte came within the time-out, the peer
  // closed, the line grew beyond kMaxHeaderLine, keepWaiting said stop, or the blank line
  // that ends the header was given already.
  std::string Next();
  // keepWaiting ended the read.
  bool Stopped() const { return stopped_; }

 private:
  // Waits for bytes and takes the header's share of them; false when the read has ended.
  bool Take();
  // Splits what arrived into lines and receives the bytes they hold; false when the header
  // has ended or on a fault.
  bool TakeArrived(std::size_t arrived);
  // Asks keepWaiting, at most once a slice; true when it said stop.
  bool StopRequested();

  using Clock = std::chrono::steady_clock;

  TByteStream& stream_;
  int timeoutMs_;
  std::function<bool()> keepWaiting_;
  std::vector<char> buffer_;
  THeaderLineReader reader_;
  std::deque<std::string> lines_;
  bool ended_ = false;  // the blank line was taken, or the read failed
  bool stopped_ = false;
  Clock::time_point asked_;  // when keepWaiting was last asked
};

}  // namespace pellucid
