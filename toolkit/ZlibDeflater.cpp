/*
 * Compresses bytes into a single zlib stream, either in memory or from file to file. Both helpers
 * drive one ZlibDeflater, which carries the zlib state from call to call, so pieces passed in
 * order form one stream. The piece passed with last set closes it, and without that piece the
 * stream stays incomplete.
 */
#include "toolkit/ZlibDeflater.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "toolkit/ZlibInflater.h"

namespace pellucid {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr uInt kOutputRoom = 64 * 1024;

}  // namespace

ZlibDeflater::ZlibDeflater(int level) {
  if (deflateInit(&stream_, level) != Z_OK) throw ZlibError("zlib: cannot start deflating");
}

ZlibDeflater::~ZlibDeflater() { deflateEnd(&stream_); }

void ZlibDeflater::Deflate(std::string_view in, bool last, std::string& out) {
  // Runs at least once, so an empty input with last set still writes the end of the stream.
  do {
    // zlib counts in uInt; a larger input is fed in parts.
    const std::size_t part = std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max());
    // Only the final part may finish the stream; Z_FINISH on an earlier one would close it before
    // the rest was fed.
    const int flush = last && part == in.size() ? Z_FINISH : Z_NO_FLUSH;
    // The cast only fits zlib's older signature; deflate() does not write to its input.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(part);
    do {
      const std::size_t before = out.size();
      out.resize(before + kOutputRoom);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      stream_.avail_out = kOutputRoom;
      const int rc = deflate(&stream_, flush);
      out.resize(before + kOutputRoom - stream_.avail_out);
      // Z_BUF_ERROR is let through: it occurs harmlessly when the previous round filled the room
      // exactly and nothing is left to write.
      if (rc == Z_STREAM_ERROR) throw ZlibError("zlib: cannot deflate");
    } while (stream_.avail_out == 0);
    in.remove_prefix(part);
  } while (!in.empty());
}

std::string DeflateBytes(std::string_view plain) {
  ZlibDeflater deflater(Z_DEFAULT_COMPRESSION);
  std::string out;
  deflater.Deflate(plain, true, out);
  // A server holds one reply per client: not the room the deflater worked in.
  out.shrink_to_fit();
  return out;
}

void DeflateFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string());
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + destination.string());

  ZlibDeflater deflater(Z_BEST_COMPRESSION);
  std::vector<char> input(kChunk);
  std::string output;
  bool last = false;
  while (!last) {
    in.read(input.data(), static_cast<std::streamsize>(input.size()));
    if (in.bad()) throw std::runtime_error("cannot read " + source.string());
    // A file of exactly 262144 bytes fills the first read without reaching the end; the second
    // read gets 0 bytes and end of file, and that empty piece finishes the stream.
    last = in.eof();
    output.clear();
    deflater.Deflate(std::string_view(input.data(), static_cast<std::size_t>(in.gcount())), last,
                     output);
    out.write(output.data(), static_cast<std::streamsize>(output.size()));
  }
  // Closing flushes the buffer, and stream errors stick, so one check afterwards covers the writes
  // above as well.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + destination.string());
}

}  // namespace pellucid
