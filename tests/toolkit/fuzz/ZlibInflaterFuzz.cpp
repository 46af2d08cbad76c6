// Any bytes as a package: inflated in one go, in pieces of input and output of any size, and
// from a file as the unpacking does. All three must agree on the bytes and on whether the
// stream is whole; any bytes deflated must inflate back unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "tests/support/FuzzPieces.h"
#include "toolkit/ZlibDeflater.h"
#include "toolkit/ZlibInflater.h"

namespace {

using pellucid::ZlibInflater;

// A few kilobytes can inflate to a thousand times more; beyond this the run only grows slow.
constexpr std::size_t kMostOutput = 1 << 20;

struct TInflated {
  ZlibInflater::Status Status = ZlibInflater::Status::Ok;
  std::string Out;
  std::size_t Consumed = 0;
  bool Capped = false;
};

TInflated Inflate(std::string_view in, pellucid::TFuzzPieces* pieces) {
  // Allocated once: fresh pages for every input would cost more than the inflating.
  static std::string room(kMostOutput, '\0');
  ZlibInflater inflater;
  TInflated r;
  for (;;) {
    const std::size_t inPiece =
        pieces ? pieces->Next(in.size() - r.Consumed + 1) - 1 : in.size() - r.Consumed;
    const std::size_t outPiece = pieces ? pieces->Next(room.size()) : room.size();
    std::size_t consumed = 0;
    std::size_t produced = 0;
    r.Status = inflater.Inflate(reinterpret_cast<const unsigned char*>(in.data()) + r.Consumed,
                                inPiece, consumed, reinterpret_cast<unsigned char*>(room.data()),
                                outPiece, produced);
    r.Consumed += consumed;
    r.Out.append(room, 0, produced);
    if (r.Status != ZlibInflater::Status::Ok) return r;
    if (r.Out.size() >= kMostOutput) {
      r.Capped = true;
      return r;
    }
    // No progress with all input given and room to spare: the stream is cut short.
    if (consumed == 0 && produced == 0 && r.Consumed == in.size() && inPiece == 0 && outPiece > 0) {
      return r;
    }
  }
}

void InflateFromFile(std::string_view in, const TInflated& whole) {
  static const std::filesystem::path dir = std::filesystem::temp_directory_path();
  static const std::string tag = std::to_string(getpid());
  const std::filesystem::path package = dir / ("pellucidsync-zlibfuzz-" + tag + ".Zzip");
  const std::filesystem::path output = dir / ("pellucidsync-zlibfuzz-" + tag + ".out");
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  bool inflated = true;
  try {
    pellucid::TAtomicFile out(output);
    pellucid::InflateFile(package, out);
    out.Commit();
  } catch (const pellucid::ZlibError&) {
    inflated = false;
  }
  const bool whole_stream =
      in.empty() || (whole.Status == ZlibInflater::Status::End && whole.Consumed == in.size());
  if (inflated != whole_stream) __builtin_trap();
  if (!inflated) return;
  std::ifstream result(output, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>()};
  if (bytes != whole.Out) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  pellucid::TFuzzPieces pieces(data[0]);
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  const TInflated whole = Inflate(in, nullptr);
  if (whole.Capped) return 0;
  const TInflated cut = Inflate(in, &pieces);
  const std::size_t common = std::min(cut.Out.size(), whole.Out.size());
  if (cut.Out.compare(0, common, whole.Out, 0, common) != 0) __builtin_trap();
  if (!cut.Capped && (cut.Status != whole.Status || cut.Out != whole.Out)) __builtin_trap();
  InflateFromFile(in, whole);

  const TInflated back = Inflate(pellucid::DeflateBytes(in), nullptr);
  if (back.Status != ZlibInflater::Status::End || back.Out != in) __builtin_trap();
  return 0;
}
