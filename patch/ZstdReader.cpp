/*
 * Decompresses a single zstd frame on demand and hands out raw bytes or LEB128 numbers from it.
 * Read and ReadNumber drain Buffer first and refill it through ReadSome, the one place that calls
 * the decompressor; AtEnd belongs after the last read. The reader keeps a pointer to the frame,
 * whose bytes must outlive it.
 */
#include "patch/ZstdReader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pellucid {

TZstdReader::TZstdReader(std::string_view frame)
    : Context(ZSTD_createDCtx(), ZSTD_freeDCtx),
      Input{frame.data(), frame.size(), 0},
      Buffer(new char[kBufferSize]) {
  if (!Context) throw std::bad_alloc();
  const std::size_t rc =
      ZSTD_DCtx_setParameter(Context.get(), ZSTD_d_windowLogMax, kPatchWindowLog);
  if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
}

std::size_t TZstdReader::ReadSome(char* out, std::size_t size) {
  if (Failed || FrameDone) return 0;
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
    // Zero means the frame is fully decoded and flushed. Stopping here leaves any bytes after it
    // unread in Input, where AtEnd finds them.
    if (rc == 0) {
      FrameDone = true;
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

bool TZstdReader::Read(char* out, std::size_t size) {
  while (size > 0) {
    if (BufferStart == BufferEnd) {
      // Large reads skip the buffer, but only once it is empty, or bytes would come out of order:
      // with 10 bytes buffered, a read of 100000 copies those 10 and decompresses the other 99990
      // straight into out.
      if (size >= kBufferSize) {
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

bool TZstdReader::FillBuffer() {
  BufferStart = 0;
  BufferEnd = ReadSome(Buffer.get(), kBufferSize);
  if (BufferEnd == 0 && !Failed) LastError = "the stream ends early";
  return BufferEnd > 0;
}

bool TZstdReader::ReadNumber(std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (BufferStart == BufferEnd && !FillBuffer()) return false;
    const auto byte = static_cast<unsigned char>(Buffer[BufferStart++]);
    // Seven bits a byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300.
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) {
      // The tenth byte lands at shift 63, where only one bit still fits, so a value above 1 would
      // overflow.
      if (shift == 63 && byte > 1) break;
      return true;
    }
  }
  LastError = "a number in the stream is longer than 64 bits";
  return false;
}

bool TZstdReader::AtEnd() {
  char extra = 0;
  // Asking for one more byte also makes zstd process the end of the frame, which it may not have
  // reached when the last read was filled exactly.
  if (BufferStart != BufferEnd || ReadSome(&extra, 1) != 0) {
    LastError = "the stream holds more than was used";
    return false;
  }
  if (Failed) return false;
  if (!FrameDone || Input.pos != Input.size) {
    LastError = FrameDone ? "bytes follow the stream's frame" : "the stream ends inside its frame";
    return false;
  }
  return true;
}

}  // namespace pellucid
