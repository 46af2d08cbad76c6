#pragma once
// zlib behind one class. Packages and the TCP list reply are RFC 1950 zlib streams (two-byte
// header, deflate data, Adler-32), so inflateInit() with the default window bits is used: a
// raw deflate or gzip stream is rejected as damaged rather than guessed at.
#include <zlib.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "toolkit/AtomicFile.h"

namespace pellucid {

struct ZlibError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ZlibInflater {
 public:
  enum class Status { Ok, End, Error };

  ZlibInflater();
  ~ZlibInflater();
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  // Feeds input; writes up to outSize bytes to out; reports consumed input and produced
  // output. End once the stream's Adler-32 has been checked.
  Status Inflate(const unsigned char* in, std::size_t inSize, std::size_t& consumed,
                 unsigned char* out, std::size_t outSize, std::size_t& produced);

 private:
  z_stream stream_{};
};

// Inflates one package file into destination in bounded chunks; the caller commits it. A
// truncated stream, trailing bytes, a bad check or more than maxOutput inflated bytes raise
// ZlibError.
std::uint64_t InflateFile(const std::filesystem::path& source, TAtomicFile& destination,
                          std::uint64_t maxOutput = UINT64_MAX);

// Inflates a zlib stream held in memory into at most outCapacity bytes (the TCP list area);
// a stream that does not end within that room raises ZlibError.
std::string InflateBounded(std::string_view compressed, std::size_t outCapacity);

}  // namespace pellucid
