// Any bytes as a patch for a fixed PE32+ base: the reader of the second format must refuse
// them or write exactly the target its header names. Any bytes as an executable: the header
// readers and the reference finder stay inside them, however the sweep is split. And bytes folded
// into the base's code as a new version of it: the executable patch between them must give that
// version back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "patch/Executable.h"
#include "patch/Patch.h"
#include "patch/PatchApply.h"
#include "patch/PatchFormat.h"
#include "patch/References.h"
#include "tests/patch/fuzz/SyntheticPe.h"

namespace {

using namespace pellucid;

// Written through one reused piece and hashed: a mutated seed may promise a target up to the
// 1 GiB limit.
class THashingSink : public TTargetSink {
 public:
  char* Room(std::size_t size) override {
    if (size > kPiece) __builtin_trap();
    return Piece.data();
  }
  void Wrote(std::size_t size) override {
    Hasher.Add(Piece.data(), size);
    Written += size;
  }

  std::uint64_t Written = 0;
  TSha256Hasher Hasher;

 private:
  std::string Piece = std::string(kPiece, '\0');
};

void ApplyAny(const std::string& base, std::string_view patch) {
  THashingSink sink;
  const TPatchResult result =
      ApplyTo(base, patch, [&](std::uint64_t) -> TTargetSink& { return sink; });
  if (result.Error != TPatchError::None) {
    if (result.Detail.empty()) __builtin_trap();
    return;
  }
  TPatchHeader header;
  if (!result.Detail.empty() || ReadPatchHeader(patch, header).Error != TPatchError::None ||
      sink.Written != header.TargetSize ||
      (header.Version == kPatchVersion && sink.Hasher.Digest() != header.TargetSha256)) {
    __builtin_trap();
  }
}

void ReadAny(std::string_view file) {
  const std::optional<TExecutable> exe = ReadExecutable(file);
  if (!exe) return;
  const std::vector<TReference> references = FindReferences(*exe, file);
  // Sweeps from several places at once find what one finds, as do decoders that learnt their
  // forms from the file first.
  const TInstructionDecoder forms = LearnForms(*exe, file, 4096);
  if (FindReferences(*exe, file, {3, 4, 64}) != references ||
      FindReferences(*exe, file, {3, 4, 64, &forms}) != references) {
    __builtin_trap();
  }
  for (const std::vector<TReference>& found : {references, TableReferences(*exe, file)}) {
    for (const TReference& r : found) {
      if (r.Offset + std::uint64_t{r.Width} > file.size()) __builtin_trap();
    }
  }
  for (const TRelocationEntry& e : RelocationEntries(*exe, file)) {
    if (e.Offset + std::uint64_t{2} > file.size()) __builtin_trap();
  }
}

void RoundTrip(const std::string& base, std::string_view bytes) {
  constexpr std::size_t kCode = 0x200;
  std::string target = base;
  for (std::size_t i = 0; i < bytes.size() && kCode + i < 0xA00; ++i) {
    target[kCode + i] = static_cast<char>(target[kCode + i] ^ bytes[i]);
  }
  std::string out;
  if (ApplyPatch(base, MakePatch(base, target), out).Error != TPatchError::None || out != target) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string base = SyntheticPe();
  if (!ReadExecutable(base)) __builtin_trap();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ApplyAny(base, bytes);
  ReadAny(bytes);
  // Making a patch takes twenty times as long as reading one: one input in eight, chosen by
  // the sum of its bytes (patches end alike), also makes one, so that the readers see more
  // inputs in the same time.
  unsigned sum = 0;
  for (const char c : bytes) sum += static_cast<unsigned char>(c);
  if (sum % 8 == 0) RoundTrip(base, bytes);
  return 0;
}
