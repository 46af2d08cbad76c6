#pragma once
// Reads one zstd frame in steps, straight into the caller's memory. The frame's window is
// capped, so a hostile frame cannot make the reader allocate more than a few MiB.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pellucid {

// Largest window a patch stream may use: 1 MiB, which is also what the writer uses. Larger
// windows gained under 2% on executables and cost apply speed (the window is written once per
// stream).
inline constexpr int kPatchWindowLog = 20;

class TZstdReader {
 public:
  explicit TZstdReader(std::string_view frame);

  // Fills exactly size bytes; false when the frame is damaged or ends first.
  bool Read(char* out, std::size_t size);
  // An unsigned LEB128 number of at most 64 bits.
  bool ReadNumber(std::uint64_t& value);
  // True when the frame, its checksum included, is complete and nothing follows it.
  bool AtEnd();

  // Why the last call failed, for logs.
  const std::string& Error() const { return LastError; }

 private:
  std::size_t ReadSome(char* out, std::size_t size);
  bool FillBuffer();

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> Context;
  ZSTD_inBuffer Input;
  bool FrameDone = false;
  bool Failed = false;
  std::string LastError;
  // Small reads (the control numbers, short steps) go through this buffer, so that zstd is
  // called once per buffer instead of once per read.
  static constexpr std::size_t kBufferSize = 64 * 1024;
  std::unique_ptr<char[]> Buffer;
  std::size_t BufferStart = 0;
  std::size_t BufferEnd = 0;
};

}  // namespace pellucid
