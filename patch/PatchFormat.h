#pragma once
// The header of a patch, little-endian throughout. Both versions start with
//   magic "PSYNCPAT", u32 version, u64 base size, 32-byte SHA-256 of the base, u64 target size.
// Version 1 goes on with the u64 compressed lengths of the control, difference and extra
// streams, each a zstd frame. Version 2 goes on with the SHA-256 of the target (its LZMA2
// streams carry no checksum of their own) and the executable kind of both files (u8), then
// for the control,
// difference, extra and correction streams a coding byte (0: a zstd frame; 12 to 23: a raw
// LZMA2 stream with a dictionary of 2^n bytes; the extra stream's starts from the end of the
// base that fits that dictionary) and a u32 compressed length. The streams follow
// in that order and fill the rest of the patch exactly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "patch/Executable.h"
#include "patch/Patch.h"

namespace pellucid {

inline constexpr std::string_view kPatchMagic{"PSYNCPAT"};
inline constexpr std::uint32_t kLegacyPatchVersion = 1;
inline constexpr std::uint32_t kPatchVersion = 2;
inline constexpr std::size_t kLegacyHeaderSize = 8 + 4 + 8 + 32 + 8 + 3 * 8;
inline constexpr std::size_t kPatchHeaderSize = 8 + 4 + 8 + 32 + 8 + 32 + 1 + 4 * 5;
inline constexpr std::uint8_t kZstdCoding = 0;

using TSha256 = std::array<unsigned char, 32>;

struct TPatchStream {
  std::uint8_t Coding = kZstdCoding;
  std::string_view Bytes;
};

struct TPatchHeader {
  std::uint32_t Version = kPatchVersion;
  std::uint64_t BaseSize = 0;
  TSha256 BaseSha256{};
  std::uint64_t TargetSize = 0;
  TSha256 TargetSha256{};  // version 2 only
  TExecutableKind Kind = TExecutableKind::None;
  TPatchStream Control;
  TPatchStream Diff;
  TPatchStream Extra;
  TPatchStream Corrections;  // version 2 only
};

TSha256 Sha256Of(std::string_view bytes);

// SHA-256 over bytes given in pieces.
class TSha256Hasher {
 public:
  TSha256Hasher();
  ~TSha256Hasher();
  TSha256Hasher(const TSha256Hasher&) = delete;
  TSha256Hasher& operator=(const TSha256Hasher&) = delete;
  void Add(const char* bytes, std::size_t size);
  TSha256 Digest();

 private:
  void* Context;
};

// Writes header.Version's form; the streams are not included.
std::string WritePatchHeader(const TPatchHeader& header);

// Reads and checks the header of a version up to newest: magic, version, the target size
// against kMaxPatchTarget, the kind and codings, and the stream lengths against what follows.
// The base is not looked at here. With newest 1 it reads as updaters of the first format do.
TPatchResult ReadPatchHeader(std::string_view patch, TPatchHeader& header,
                             std::uint32_t newest = kPatchVersion);

}  // namespace pellucid
