/*
 * Next hands out queued lines and calls Take for more when the queue is empty. Take waits by
 * peeking, then TakeArrived splits the bytes into lines and removes them from the stream. Once
 * Take returns false, ended_ stays set and no further read is tried.
 */
#include "http/HeaderLines.h"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace pellucid {

namespace {

// As the body's waits, so that a close is seen as soon during the header.
constexpr int kWaitSliceMs = 100;

}  // namespace

THeaderLines::THeaderLines(TByteStream& stream, int timeoutMs, std::function<bool()> keepWaiting)
    : stream_(stream),
      timeoutMs_(timeoutMs),
      keepWaiting_(std::move(keepWaiting)),
      buffer_(kMaxHeaderLine),
      asked_(Clock::now()) {}

std::string THeaderLines::Next() {
  while (lines_.empty()) {
    // Tested only when the queue is empty, so lines queued by the last Take, the blank one
    // included, are still given out.
    if (ended_) return {};
    ended_ = !Take();
  }
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool THeaderLines::Take() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With timeoutMs 250 and keepWaiting set, silent waits last about 100, 100 and 50 ms; without
    // it, one lasts 250. A passed deadline gives 0, not a negative wait.
    const int waitMs = static_cast<int>(std::clamp<long long>(
        left, 0, keepWaiting_ ? std::min(kWaitSliceMs, timeoutMs_) : timeoutMs_));
    std::size_t arrived = 0;
    switch (stream_.Peek(buffer_.data(), buffer_.size(), waitMs, arrived)) {
      case TByteStream::TReceive::Data:
        // A header that drips in never leaves a slice empty: the question is asked anyway.
        return TakeArrived(arrived) && !StopRequested();
      case TByteStream::TReceive::Closed:
        return false;
      case TByteStream::TReceive::Timeout:
        break;
    }
    if (!keepWaiting_ || Clock::now() >= deadline || StopRequested()) return false;
  }
}

bool THeaderLines::StopRequested() {
  const auto now = Clock::now();
  if (!keepWaiting_ || now - asked_ < std::chrono::milliseconds(kWaitSliceMs)) return false;
  asked_ = now;
  stopped_ = !keepWaiting_();
  return stopped_;
}

bool THeaderLines::TakeArrived(std::size_t arrived) {
  const std::string_view bytes(buffer_.data(), arrived);
  std::size_t used = 0;
  bool ended = false;
  while (used < bytes.size() && !ended) {
    // An unfinished line stays in reader_, so the next Take continues it.
    const THeaderLineReader::TFed fed = reader_.Feed(bytes.substr(used));
    used += fed.Used;
    if (fed.Status == THeaderLineReader::TStatus::TooLong) return false;
    if (fed.Status == THeaderLineReader::TStatus::Done) {
      lines_.push_back(reader_.Line());
      ended = lines_.back() == "\r\n";
      reader_ = THeaderLineReader();
    }
  }
  // Exactly the header's bytes leave the stream: they have arrived, so no wait is needed.
  for (std::size_t taken = 0; taken < used;) {
    std::size_t n = 0;
    // Reusing buffer_ is possible because its contents have already gone through reader_. One
    // Receive may return less than asked, hence the loop.
    if (stream_.Receive(buffer_.data(), used - taken, timeoutMs_, n) !=
        TByteStream::TReceive::Data) {
      return false;
    }
    taken += n;
  }
  return !ended;
}

}  // namespace pellucid
