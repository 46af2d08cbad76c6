#pragma once
// The cap on the transfer of packages: its text ("512", "100K", "2M", in units of 1,024) and
// the pacing of reads that holds a transfer to it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellucid {

// Bytes per second: digits with an optional K or M (either case) after them, blanks around
// the whole; empty or 0 for no cap (0). Nullopt for any other text, or a rate beyond int64.
std::optional<std::int64_t> ParseByteRate(std::string_view text);

// A token bucket filled at the cap, starting empty, holding at most a tenth of a second's
// bytes: a transfer never runs ahead of the cap from its first byte, and a pause earns no
// burst later. The caller says what time it is, so the arithmetic can be tested alone.
// Under a cap, a transfer reads again once this much is due (or the bucket's whole, if
// smaller): a wake-up per few kilobytes rather than per byte.
inline constexpr std::int64_t kPacedChunk = 16 * 1024;

class TRatePacer {
 public:
  using TClock = std::chrono::steady_clock;

  // bytesPerSecond 0: no cap, every read may take what it wants.
  TRatePacer(std::int64_t bytesPerSecond, TClock::time_point start);

  bool Capped() const { return rate_ > 0; }
  // How many of wanted bytes may be read at now; 0 when the next byte is not due yet.
  std::int64_t Allowed(std::int64_t wanted, TClock::time_point now);
  // The bytes read, counted against the bucket.
  void Took(std::int64_t bytes);
  // How long from now until bytes are due (at most a full bucket's worth is waited for).
  std::chrono::nanoseconds UntilDue(std::int64_t bytes, TClock::time_point now);

 private:
  void Fill(TClock::time_point now);

  std::int64_t rate_;
  std::int64_t capacity_;
  // Bytes due, in units of 1/1e9 byte, so that the bucket gains whole nanosecond steps
  // without rounding away at small rates.
  std::int64_t nanoBytes_ = 0;
  TClock::time_point filled_;
};

}  // namespace pellucid
