#pragma once
// The coders of patch streams: each stream is written by both libzstd (level 19, 1 MiB window)
// and liblzma (LZMA2, preset 9e, its dictionary no larger than the stream) and the smaller is
// kept, since neither wins on every kind of stream.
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
