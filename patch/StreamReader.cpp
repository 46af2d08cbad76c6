#include "patch/StreamReader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "patch/LargeBlocks.h"

namespace pellucid {

TStreamReader::TStreamReader() : Buffer(new char[kBufferSize]) {}

std::size_t TStreamReader::ReadSome(char* out, std::size_t size) {
  if (Failed || Done) return 0;
  return Decode(out, size);
}

bool TStreamReader::Read(char* out, std::size_t size) {
  while (size > 0) {
    if (BufferStart == BufferEnd) {
      if (size >= BufferSize) {
        const std::size_t got = ReadSome(out, size);
        if (got == 0) {
          if (!Failed) LastError = "the stream ends early";
          return false;
        }
        out += got;
        size -= got;
        continue;
      }
      if (!FillBuffer()) return false;
    }
    const std::size_t taken = std::min(size, BufferEnd - BufferStart);
    std::memcpy(out, Buffer.get() + BufferStart, taken);
    BufferStart += taken;
    out += taken;
    size -= taken;
  }
  return true;
}

bool TStreamReader::FillBuffer() {
  BufferStart = 0;
  BufferEnd = ReadSome(Buffer.get(), BufferSize);
  if (BufferEnd == 0 && !Failed) LastError = "the stream ends early";
  return BufferEnd > 0;
}

void TStreamReader::ReadAhead(std::size_t size) {
  if (BufferStart != BufferEnd || size <= BufferSize) return;
  Buffer.reset(new char[size]);
  BufferSize = size;
  BufferStart = 0;
  BufferEnd = ReadSome(Buffer.get(), BufferSize);
}

bool TStreamReader::ReadNumber(std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (BufferStart == BufferEnd && !FillBuffer()) return false;
    const auto byte = static_cast<unsigned char>(Buffer[BufferStart++]);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) {
      if (shift == 63 && byte > 1) break;
      return true;
    }
  }
  LastError = "a number in the stream is longer than 64 bits";
  return false;
}

bool TStreamReader::AtEnd() {
  char extra = 0;
  if (BufferStart != BufferEnd || ReadSome(&extra, 1) != 0) {
    LastError = "the stream holds more than was used";
    return false;
  }
  if (Failed) return false;
  if (!Done || InputLeft()) {
    LastError = Done ? "bytes follow the stream's end" : "the stream ends inside its frame";
    return false;
  }
  return true;
}

TZstdReader::TZstdReader(std::string_view frame)
    : Context(ZSTD_createDCtx(), ZSTD_freeDCtx), Input{frame.data(), frame.size(), 0} {
  if (!Context) throw std::bad_alloc();
  const std::size_t rc =
      ZSTD_DCtx_setParameter(Context.get(), ZSTD_d_windowLogMax, kPatchWindowLog);
  if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
}

std::size_t TZstdReader::Decode(char* out, std::size_t size) {
  ZSTD_outBuffer output{out, size, 0};
  while (output.pos < output.size) {
    const std::size_t inputBefore = Input.pos;
    const std::size_t outputBefore = output.pos;
    const std::size_t rc = ZSTD_decompressStream(Context.get(), &output, &Input);
    if (ZSTD_isError(rc)) {
      Failed = true;
      LastError = ZSTD_getErrorName(rc);
      break;
    }
    if (rc == 0) {
      Done = true;
      break;
    }
    // With room to write, zstd always moves on unless its input ran out inside the frame.
    if (Input.pos == inputBefore && output.pos == outputBefore) {
      Failed = true;
      LastError = "the stream ends inside its frame";
      break;
    }
  }
  return output.pos;
}

void SetPresetDictionary(lzma_options_lzma& options, std::string_view dictionary) {
  if (dictionary.empty()) return;
  const std::string_view tail = dictionary.substr(
      dictionary.size() - std::min<std::size_t>(dictionary.size(), options.dict_size));
  options.preset_dict = reinterpret_cast<const std::uint8_t*>(tail.data());
  options.preset_dict_size = static_cast<std::uint32_t>(tail.size());
}

TLzmaReader::TLzmaReader(std::string_view stream, int dictionaryLog, std::string_view dictionary) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 6) != 0) throw std::runtime_error("LZMA presets are missing");
  options.dict_size = std::uint32_t{1} << dictionaryLog;
  SetPresetDictionary(options, dictionary);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream.allocator = &kLargeBlocks;
  if (lzma_raw_decoder(&Stream, filters) != LZMA_OK) throw std::bad_alloc();
  Stream.next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  Stream.avail_in = stream.size();
}

TLzmaReader::~TLzmaReader() { lzma_end(&Stream); }

std::size_t TLzmaReader::Decode(char* out, std::size_t size) {
  Stream.next_out = reinterpret_cast<std::uint8_t*>(out);
  Stream.avail_out = size;
  while (Stream.avail_out > 0) {
    const std::size_t inputBefore = Stream.avail_in;
    const std::size_t outputBefore = Stream.avail_out;
    const lzma_ret rc = lzma_code(&Stream, LZMA_RUN);
    if (rc == LZMA_STREAM_END) {
      Done = true;
      break;
    }
    if (rc != LZMA_OK) {
      Failed = true;
      LastError = "the LZMA2 stream is damaged (code " + std::to_string(rc) + ")";
      break;
    }
    if (Stream.avail_in == inputBefore && Stream.avail_out == outputBefore) {
      Failed = true;
      LastError = "the stream ends inside its frame";
      break;
    }
  }
  return size - Stream.avail_out;
}

}  // namespace pellucid
