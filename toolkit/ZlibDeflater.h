#pragma once
// The writing side of ZlibInflater: packages and the TCP list reply are RFC 1950 zlib streams
// (deflateInit() with the default window bits), the one form the client inflates.
#include <zlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace pellucid {

class ZlibDeflater {
 public:
  // level: zlib's, Z_BEST_SPEED to Z_BEST_COMPRESSION or Z_DEFAULT_COMPRESSION.
  explicit ZlibDeflater(int level);
  ~ZlibDeflater();
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

  // Compresses in and appends the compressed bytes to out; last ends the stream with its
  // Adler-32. Raises ZlibError.
  void Deflate(std::string_view in, bool last, std::string& out);

 private:
  z_stream stream_{};
};

// One zlib stream of plain at zlib's default level: the TCP list reply.
std::string DeflateBytes(std::string_view plain);

// Packs source into destination chunk by chunk at the highest level, since a package is made
// once and fetched by every client. Raises std::runtime_error naming the file that cannot be
// read or written, or ZlibError.
void DeflateFile(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace pellucid
