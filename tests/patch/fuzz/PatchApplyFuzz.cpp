// Any bytes as a patch for a fixed base: the reader must refuse them or write exactly the size
// the header promises. And any bytes split in two as base and target: the patch made between
// them must give the target back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "patch/Patch.h"
#include "patch/PatchApply.h"

namespace {

using namespace pellucid;

// The base the committed seeds were made for: 4 KiB of code-like bytes.
std::string FixedBase() {
  std::string base;
  for (std::uint32_t i = 0; base.size() < 4096; ++i) {
    const std::uint32_t address = 0x401000 + i * 16;
    base += "\x48\x8b\x05";
    base.append(reinterpret_cast<const char*>(&address), 4);
    base += "\xe8\x10\x00\x00\x00\x31\xc0\xc3\x90";
  }
  return base;
}

// Counts what the reader writes through one reused piece: a mutated seed may promise, and
// really give, a target of up to 1 GiB, more than the fuzzer's memory limit.
class TCountingSink : public TTargetSink {
 public:
  char* Room(std::size_t size) override {
    if (size > kPiece) __builtin_trap();
    return Piece.data();
  }
  void Wrote(std::size_t size) override { Written += size; }

  std::uint64_t Written = 0;

 private:
  std::vector<char> Piece = std::vector<char>(kPiece);
};

void ApplyAny(const std::string& base, std::string_view patch) {
  TCountingSink sink;
  const TPatchResult result =
      ApplyTo(base, patch, [&](std::uint64_t) -> TTargetSink& { return sink; });
  if (result.Error == TPatchError::None) {
    if (!result.Detail.empty() || PatchTargetSize(patch) != sink.Written) __builtin_trap();
  } else if (result.Detail.empty()) {
    __builtin_trap();
  }
}

void RoundTrip(std::string_view bytes) {
  const std::string_view base = bytes.substr(0, bytes.size() / 2);
  const std::string_view target = bytes.substr(bytes.size() / 2);
  std::string out;
  if (ApplyPatch(base, MakePatch(base, target), out).Error != TPatchError::None || out != target) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string base = FixedBase();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ApplyAny(base, bytes);
  RoundTrip(bytes);
  return 0;
}
