#pragma once
// The coders of patch streams: each stream is written by liblzma (LZMA2, its search as deep as
// the stream repays, its dictionary no larger than it needs) and, when small, by libzstd too
// (level 19, 1 MiB window), and the smaller is kept: zstd wins only on some small streams.
#include <cstdint>
#include <string>
#include <string_view>

namespace pellucid {

std::string CompressZstd(std::string_view bytes);

struct TCompressedStream {
  std::uint8_t Coding = 0;  // as in the patch header
  std::string Bytes;
};
// With a dictionary, LZMA2 starts from it as if it had just written it (zstd does not use it).
TCompressedStream CompressSmallest(std::string_view bytes, std::string_view dictionary = {});

}  // namespace pellucid
