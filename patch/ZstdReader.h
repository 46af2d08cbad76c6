#pragma once
// Reads one zstd frame in steps, straight into the caller's memory. The frame's window is
// capped, so a hostile frame cannot make the reader allocate more than a few MiB.
#include <zstd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pellucid {

// Largest window a patch stream may use: 8 MiB, which is also what the writer uses.
inline constexpr int kPatchWindowLog = 23;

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
  // Small reads (the control numbers) go through this buffer.
  std::array<char, 4096> Buffer{};
  std::size_t BufferStart = 0;
  std::size_t BufferEnd = 0;
};

}  // namespace pellucid
