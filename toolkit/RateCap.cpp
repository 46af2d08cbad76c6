#include "toolkit/RateCap.h"

#include <algorithm>
#include <limits>

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

constexpr std::int64_t kNano = 1'000'000'000;
// The bucket holds this fraction of a second's bytes.
constexpr std::int64_t kBucketDivisor = 10;
// Faster than any link; keeps the bucket's nano-bytes inside int64.
constexpr std::int64_t kMaxRate = std::int64_t{1} << 36;

}  // namespace

std::optional<std::int64_t> ParseByteRate(std::string_view text) {
  text = TrimControls(text);
  if (text.empty()) return 0;
  std::int64_t unit = 1;
  const char last = text.back();
  if (last == 'K' || last == 'k') unit = 1024;
  if (last == 'M' || last == 'm') unit = 1024 * 1024;
  if (unit != 1) text.remove_suffix(1);
  const std::optional<std::int64_t> count = DecimalDigits<std::int64_t>(text);
  if (!count || *count > std::numeric_limits<std::int64_t>::max() / unit) return std::nullopt;
  return *count * unit;
}

TRatePacer::TRatePacer(std::int64_t bytesPerSecond, TClock::time_point start)
    : rate_(std::clamp<std::int64_t>(bytesPerSecond, 0, kMaxRate)),
      capacity_(std::max<std::int64_t>(1, rate_ / kBucketDivisor)),
      filled_(start) {}

void TRatePacer::Fill(TClock::time_point now) {
  if (now <= filled_) return;
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - filled_).count();
  const std::int64_t room = capacity_ * kNano - nanoBytes_;
  // Past a full bucket the time earns nothing; checked before multiplying, so no overflow.
  nanoBytes_ = elapsed >= room / rate_ + 1 ? capacity_ * kNano
                                           : nanoBytes_ + std::min(room, elapsed * rate_);
  filled_ = now;
}

std::int64_t TRatePacer::Allowed(std::int64_t wanted, TClock::time_point now) {
  if (!Capped()) return wanted;
  Fill(now);
  return std::min(wanted, nanoBytes_ / kNano);
}

void TRatePacer::Took(std::int64_t bytes) {
  if (!Capped()) return;
  nanoBytes_ = bytes > nanoBytes_ / kNano ? 0 : nanoBytes_ - bytes * kNano;
}

std::chrono::nanoseconds TRatePacer::UntilDue(std::int64_t bytes, TClock::time_point now) {
  if (!Capped()) return {};
  Fill(now);
  const std::int64_t wanted = std::clamp<std::int64_t>(bytes, 1, capacity_) * kNano;
  const std::int64_t missing = wanted - std::min(wanted, nanoBytes_);
  // Rounded up: waking a nanosecond early would find the byte not due yet.
  return std::chrono::nanoseconds((missing + rate_ - 1) / rate_);
}

}  // namespace pellucid
