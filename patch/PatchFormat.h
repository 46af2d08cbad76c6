#pragma once
// The header of a patch, little-endian throughout:
//   magic "PSYNCPAT", u32 version, u64 base size, 32-byte SHA-256 of the base, u64 target size,
//   u64 compressed lengths of the control, difference and extra streams; then the three streams.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "patch/Patch.h"

namespace pellucid {

inline constexpr std::string_view kPatchMagic{"PSYNCPAT"};
inline constexpr std::uint32_t kPatchVersion = 1;
inline constexpr std::size_t kPatchHeaderSize = 8 + 4 + 8 + 32 + 8 + 3 * 8;

using TSha256 = std::array<unsigned char, 32>;

struct TPatchHeader {
  std::uint64_t BaseSize = 0;
  TSha256 BaseSha256{};
  std::uint64_t TargetSize = 0;
  // Each stream is one zstd frame; together they fill the rest of the patch exactly.
  std::string_view Control;
  std::string_view Diff;
  std::string_view Extra;
};

TSha256 Sha256Of(std::string_view bytes);

std::string WritePatchHeader(const TPatchHeader& header);

// Reads and checks the header: magic, version, the target size against kMaxPatchTarget and
// the stream lengths against what follows. The base is not looked at here.
TPatchResult ReadPatchHeader(std::string_view patch, TPatchHeader& header);

}  // namespace pellucid
