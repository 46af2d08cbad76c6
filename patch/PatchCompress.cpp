#include "patch/PatchCompress.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "patch/PatchFormat.h"
#include "patch/StreamReader.h"

namespace pellucid {

namespace {

constexpr int kZstdLevel = 19;

// A stream without a dictionary finds its matches within the last megabyte (measured: no larger
// for a dictionary of the whole stream), and the encoder's tables stay small.
constexpr int kOwnHistoryLog = 20;

int DictionaryLogFor(std::size_t size, int limit) {
  int log = kMinLzmaDictionaryLog;
  while (log < limit && (std::size_t{1} << log) < size) ++log;
  return log;
}

// The strongest settings (preset 9e: matches taken whole up to 273 bytes, 512 candidates each)
// spend their time on the bytes that are not zero, a difference stream's differences: where at
// most one byte in 64 is one (a one-function change, most rebuilds), they make the stream up to
// 10% smaller for little time; on denser streams 3% smaller for twice the time of nice 128 /
// depth 32.
constexpr std::size_t kDeepSearchSparseness = 64;
// A binary tree takes every dictionary byte into its tree, which for a whole base before a few
// kilobytes of extra bytes is most of the work; hash chains only hash it, for 3% more bytes in
// a sixth of the time.
constexpr std::size_t kChainsFromDictionaryRatio = 16;
// zstd wins only on small streams (by a few bytes), and on large ones costs as much as LZMA2.
constexpr std::size_t kZstdTrialLimit = 64 << 10;

lzma_options_lzma LzmaOptions(std::string_view bytes, std::size_t dictionarySize,
                              int dictionaryLog) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME) != 0) {
    throw std::runtime_error("LZMA presets are missing");
  }
  options.dict_size = std::uint32_t{1} << dictionaryLog;
  const auto notZero = static_cast<std::size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](char c) { return c != 0; }));
  if (notZero * kDeepSearchSparseness > bytes.size()) {
    options.nice_len = 128;
    options.depth = 32;
  }
  if (dictionarySize > kChainsFromDictionaryRatio * bytes.size()) options.mf = LZMA_MF_HC4;
  return options;
}

// liblzma takes its zeroed tables from calloc unless given an allocator, and then clears them
// itself: pages written before they are read cost one fault each, where calloc's fresh pages,
// read first, cost a second fault and a flush of every other core running the process.
void* Allocate(void*, std::size_t count, std::size_t size) { return std::malloc(count * size); }
void Free(void*, void* block) { std::free(block); }
constexpr lzma_allocator kWrittenFirst{Allocate, Free, nullptr};

std::string CompressLzma(std::string_view bytes, int dictionaryLog, std::string_view dictionary) {
  lzma_options_lzma options = LzmaOptions(bytes, dictionary.size(), dictionaryLog);
  SetPresetDictionary(options, dictionary);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // LZMA2 stores what it cannot shrink in chunks of 64 KiB with a 3-byte head each.
  std::string out(bytes.size() + bytes.size() / 1024 + 4096, '\0');
  std::size_t size = 0;
  const lzma_ret rc = lzma_raw_buffer_encode(
      filters, &kWrittenFirst, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
      reinterpret_cast<std::uint8_t*>(out.data()), &size, out.size());
  if (rc != LZMA_OK) throw std::runtime_error("LZMA2 compression failed");
  out.resize(size);
  return out;
}

}  // namespace

std::string CompressZstd(std::string_view bytes) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, kZstdLevel},
        std::pair{ZSTD_c_windowLog, kPatchWindowLog}, std::pair{ZSTD_c_checksumFlag, 1}}) {
    const std::size_t rc = ZSTD_CCtx_setParameter(context.get(), parameter, value);
    if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
  }
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(context.get(), out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

TCompressedStream CompressSmallest(std::string_view bytes, std::string_view dictionary) {
  const int log = DictionaryLogFor(bytes.size() + dictionary.size(),
                                   dictionary.empty() ? kOwnHistoryLog : kMaxLzmaDictionaryLog);
  TCompressedStream lzma{static_cast<std::uint8_t>(log), CompressLzma(bytes, log, dictionary)};
  if (bytes.size() > kZstdTrialLimit) return lzma;
  TCompressedStream zstd{kZstdCoding, CompressZstd(bytes)};
  return lzma.Bytes.size() < zstd.Bytes.size() ? std::move(lzma) : std::move(zstd);
}

}  // namespace pellucid
