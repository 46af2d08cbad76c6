#pragma once
// Reads one compressed patch stream in steps, straight into the caller's memory: a zstd frame
// or a raw LZMA2 stream. Their windows are capped, so a hostile stream cannot make the reader
// allocate more than a few MiB.
#include <lzma.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pellucid {

// Largest window a zstd patch stream may use: 1 MiB, which is also what the writer uses. Larger
// windows gained under 2% on executables and cost apply speed (the window is written once per
// stream).
inline constexpr int kPatchWindowLog = 20;
// The dictionary of an LZMA2 stream: from 4 KiB to 8 MiB, as its header says.
inline constexpr int kMinLzmaDictionaryLog = 12;
inline constexpr int kMaxLzmaDictionaryLog = 23;

// The end of dictionary that fits LZMA2's window, as both sides start from it.
void SetPresetDictionary(lzma_options_lzma& options, std::string_view dictionary);

class TStreamReader {
 public:
  TStreamReader();
  virtual ~TStreamReader() = default;
  TStreamReader(const TStreamReader&) = delete;
  TStreamReader& operator=(const TStreamReader&) = delete;

  // Fills exactly size bytes; false when the stream is damaged or ends first.
  bool Read(char* out, std::size_t size);
  // An unsigned LEB128 number of at most 64 bits.
  bool ReadNumber(std::uint64_t& value);
  // True when the stream, its end mark included, is complete and nothing follows it.
  bool AtEnd();
  // Decodes up to size bytes ahead, for the reads to come, when nothing is buffered: done on a
  // thread that would wait otherwise. A failure shows at the read that meets it.
  void ReadAhead(std::size_t size);

  // Why the last call failed, for logs.
  const std::string& Error() const { return LastError; }

 protected:
  // Up to size bytes; fewer only at the stream's end or on failure (Done or Failed then set).
  virtual std::size_t Decode(char* out, std::size_t size) = 0;
  // Whether input is left after the stream's end.
  virtual bool InputLeft() const = 0;

  bool Done = false;
  bool Failed = false;
  std::string LastError;

 private:
  std::size_t ReadSome(char* out, std::size_t size);
  bool FillBuffer();

  // Small reads (the control numbers, short steps) go through this buffer, so that the decoder
  // is called once per buffer instead of once per read.
  static constexpr std::size_t kBufferSize = 64 * 1024;
  std::unique_ptr<char[]> Buffer;
  std::size_t BufferSize = kBufferSize;
  std::size_t BufferStart = 0;
  std::size_t BufferEnd = 0;
};

class TZstdReader : public TStreamReader {
 public:
  explicit TZstdReader(std::string_view frame);

 private:
  std::size_t Decode(char* out, std::size_t size) override;
  bool InputLeft() const override { return Input.pos != Input.size; }

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> Context;
  ZSTD_inBuffer Input;
};

class TLzmaReader : public TStreamReader {
 public:
  // dictionary: what the writer started from (see SetPresetDictionary).
  TLzmaReader(std::string_view stream, int dictionaryLog, std::string_view dictionary);
  ~TLzmaReader() override;

 private:
  std::size_t Decode(char* out, std::size_t size) override;
  bool InputLeft() const override { return Stream.avail_in != 0; }

  lzma_stream Stream = LZMA_STREAM_INIT;
};

}  // namespace pellucid
