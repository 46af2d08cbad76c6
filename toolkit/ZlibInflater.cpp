/*
 * Inflates zlib streams, from a file into a TAtomicFile or from memory into a string of bounded
 * size. Both functions drive ZlibInflater, whose Inflate takes one step and reports how much input
 * it used and how much output it made; the callers decide from these counts whether to go on.
 * InflateFile writes to the destination as it goes and can throw after part was written, so
 * concluding the file is left to its caller.
 */
#include "toolkit/ZlibInflater.h"

#include <fstream>
#include <limits>
#include <vector>

namespace pellucid {

namespace {

// Output is written in chunks of this size, so memory stays flat whatever the package size.
constexpr std::size_t kOutputChunk = 256 * 1024;
constexpr std::size_t kInputChunk = 64 * 1024;

// A plain cast would keep just the low bits: with a 32-bit uInt, a size of 4 GiB would turn into
// 0.
uInt ClampToUInt(std::size_t n) {
  return static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
}

}  // namespace

ZlibInflater::ZlibInflater() {
  if (inflateInit(&stream_) != Z_OK) throw ZlibError("zlib: cannot start inflating");
}

ZlibInflater::~ZlibInflater() { inflateEnd(&stream_); }

// Ok does not mean that all input was used: consumed and produced may be less than offered, or
// both 0, and the caller passes the rest again.
ZlibInflater::Status ZlibInflater::Inflate(const unsigned char* in, std::size_t inSize,
                                           std::size_t& consumed, unsigned char* out,
                                           std::size_t outSize, std::size_t& produced) {
  stream_.next_in = const_cast<unsigned char*>(in);
  stream_.avail_in = ClampToUInt(inSize);
  stream_.next_out = out;
  stream_.avail_out = ClampToUInt(outSize);
  // Taken after clamping, so the differences below count what zlib was really offered.
  const uInt inBefore = stream_.avail_in;
  const uInt outBefore = stream_.avail_out;
  const int rc = inflate(&stream_, Z_NO_FLUSH);
  consumed = inBefore - stream_.avail_in;
  produced = outBefore - stream_.avail_out;
  switch (rc) {
    case Z_STREAM_END:
      return Status::End;
    case Z_OK:
    case Z_BUF_ERROR:  // no progress possible without more input or room: not damage yet
      return Status::Ok;
    default:
      return Status::Error;
  }
}

std::uint64_t InflateFile(const std::filesystem::path& source, TAtomicFile& destination,
                          std::uint64_t maxOutput) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error(source.string());

  ZlibInflater inflater;
  std::vector<unsigned char> input(kInputChunk);
  std::vector<unsigned char> output(kOutputChunk);
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  bool ended = false;
  while (true) {
    in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    // A short last chunk still arrives with got > 0, so the end is seen one read later; bad() then
    // tells a read error from the end of the file.
    if (got == 0) {
      if (in.bad()) throw std::runtime_error(source.string());
      break;
    }
    read += got;
    // The stream ended exactly with the previous chunk, but the file goes on.
    if (ended) throw ZlibError("zlib: data after the end of the stream");
    std::size_t offset = 0;
    // Goes on after the input is used up, because zlib may still hold output that did not fit into
    // the last chunk.
    while (offset < got || !ended) {
      std::size_t consumed = 0;
      std::size_t produced = 0;
      const ZlibInflater::Status status = inflater.Inflate(
          input.data() + offset, got - offset, consumed, output.data(), output.size(), produced);
      if (status == ZlibInflater::Status::Error) throw ZlibError("zlib: damaged stream");
      // Checked before writing, so the output stays within maxOutput. written never exceeds
      // maxOutput, so the subtraction cannot wrap: with room for 100 and 90 written, 11 more are
      // refused.
      if (produced > maxOutput - written) throw ZlibError("zlib: inflates beyond its room");
      destination.Write(output.data(), produced);
      written += produced;
      offset += consumed;
      if (status == ZlibInflater::Status::End) {
        ended = true;
        if (offset < got) throw ZlibError("zlib: data after the end of the stream");
        break;
      }
      if (consumed == 0 && produced == 0) break;  // needs the next input chunk
    }
  }
  // An empty package is an empty file, not a damaged one.
  if (!ended && read > 0) throw ZlibError("zlib: stream cut short");
  return written;
}

std::string InflateBounded(std::string_view compressed, std::size_t outCapacity) {
  ZlibInflater inflater;
  // The whole capacity is allocated and zeroed up front, so it should be a limit the caller can
  // afford; one Inflate call then has all the room there is.
  std::string out(outCapacity, '\0');
  std::size_t consumed = 0;
  std::size_t produced = 0;
  const ZlibInflater::Status status = inflater.Inflate(
      reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size(), consumed,
      reinterpret_cast<unsigned char*>(out.data()), out.size(), produced);
  if (status == ZlibInflater::Status::Error) throw ZlibError("zlib: damaged stream");
  if (status != ZlibInflater::Status::End) {
    // Without an end mark, a full buffer means the room ran out first; otherwise the input did.
    throw ZlibError(produced == outCapacity ? "zlib: inflated data does not fit"
                                            : "zlib: stream cut short");
  }
  out.resize(produced);
  return out;
}

}  // namespace pellucid
