/*
 * Writes and parses the fixed header in front of a patch's three streams. ReadIdentities checks
 * magic, version and header length in that order, then ReadPatchHeader bounds the target size and
 * slices the streams; PatchTargetSize needs just the first stage. The stream views point into the
 * patch, so its bytes must outlive the header. A failed read may leave the header partly filled.
 */
#include "patch/PatchFormat.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace pellucid {

namespace {

// The offsets come to 8, 12, 20, 52 and 60; the three 8-byte lengths then end at 84, which must
// stay equal to kPatchHeaderSize.
constexpr std::size_t kVersionOffset = kPatchMagic.size();
constexpr std::size_t kBaseSizeOffset = kVersionOffset + 4;
constexpr std::size_t kBaseShaOffset = kBaseSizeOffset + 8;
constexpr std::size_t kTargetSizeOffset = kBaseShaOffset + 32;
constexpr std::size_t kStreamLengthsOffset = kTargetSizeOffset + 8;

// Emits the lowest byte first, whatever the machine's byte order: 0x0102 over 4 bytes becomes 02
// 01 00 00. Bits above the given width are dropped.
void PutLittle(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Does no bounds check, so the caller must first know that offset + bytes lies inside the input.
std::uint64_t GetLittle(std::string_view in, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // Going through unsigned char keeps a byte such as 0x80 from being sign-extended where char is
    // signed.
    value |= std::uint64_t{static_cast<unsigned char>(in[offset + static_cast<std::size_t>(i)])}
             << (8 * i);
  }
  return value;
}

TPatchResult Fail(TPatchError error, std::string detail) { return {error, std::move(detail)}; }

// A patch cut inside its magic is damaged; anything else that does not start with it is not a
// patch at all.
TPatchResult CheckMagic(std::string_view patch) {
  const std::size_t present = std::min(patch.size(), kPatchMagic.size());
  // Only the bytes present are compared, so "PSYN" passes here and is reported as damaged below.
  // Empty data would match trivially, hence the separate test.
  if (patch.substr(0, present) != kPatchMagic.substr(0, present) || patch.empty()) {
    return Fail(TPatchError::NotAPatch, "the data does not start with the patch magic");
  }
  if (present < kPatchMagic.size()) {
    return Fail(TPatchError::Damaged, "the patch ends inside its magic");
  }
  return {};
}

// Magic, version and the two identities; the stream lengths are read by ReadPatchHeader.
TPatchResult ReadIdentities(std::string_view patch, TPatchHeader& header) {
  if (TPatchResult magic = CheckMagic(patch); magic.Error != TPatchError::None) return magic;
  if (patch.size() < kBaseSizeOffset) {
    return Fail(TPatchError::Damaged, "the patch ends inside its version");
  }
  const std::uint64_t version = GetLittle(patch, kVersionOffset, 4);
  // The version is judged before the full header length, so a short patch in another format
  // version reports its version and not damage.
  if (version != kPatchVersion) {
    return Fail(TPatchError::UnknownVersion, "the patch has format version " +
                                                 std::to_string(version) + ", this reader knows " +
                                                 std::to_string(kPatchVersion));
  }
  if (patch.size() < kPatchHeaderSize) {
    return Fail(TPatchError::Damaged, "the patch ends inside its header (" +
                                          std::to_string(patch.size()) + " of " +
                                          std::to_string(kPatchHeaderSize) + " bytes)");
  }
  header.BaseSize = GetLittle(patch, kBaseSizeOffset, 8);
  patch.copy(reinterpret_cast<char*>(header.BaseSha256.data()), header.BaseSha256.size(),
             kBaseShaOffset);
  header.TargetSize = GetLittle(patch, kTargetSizeOffset, 8);
  return {};
}

}  // namespace

TSha256 Sha256Of(std::string_view bytes) {
  TSha256 digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

// Writes only the lengths of the streams; their bytes must follow in the order control,
// difference, extra, as ReadPatchHeader slices them.
std::string WritePatchHeader(const TPatchHeader& header) {
  std::string out(kPatchMagic);
  PutLittle(out, kPatchVersion, 4);
  PutLittle(out, header.BaseSize, 8);
  out.append(reinterpret_cast<const char*>(header.BaseSha256.data()), header.BaseSha256.size());
  PutLittle(out, header.TargetSize, 8);
  for (std::string_view stream : {header.Control, header.Diff, header.Extra}) {
    PutLittle(out, stream.size(), 8);
  }
  return out;
}

TPatchResult ReadPatchHeader(std::string_view patch, TPatchHeader& header) {
  if (TPatchResult fixed = ReadIdentities(patch, header); fixed.Error != TPatchError::None) {
    return fixed;
  }
  if (header.TargetSize > kMaxPatchTarget) {
    return Fail(TPatchError::TooLarge,
                "the patch promises a target of " + std::to_string(header.TargetSize) +
                    " bytes, more than the limit of " + std::to_string(kMaxPatchTarget));
  }
  std::string_view rest = patch.substr(kPatchHeaderSize);
  std::string_view* streams[] = {&header.Control, &header.Diff, &header.Extra};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t length = GetLittle(patch, kStreamLengthsOffset + 8 * i, 8);
    // Comparing with what is left, instead of adding lengths up, cannot overflow: with 100 bytes
    // left, a length of 101 fails.
    if (length > rest.size()) {
      return Fail(TPatchError::Damaged, "a stream of " + std::to_string(length) +
                                            " bytes runs past the end of the patch (" +
                                            std::to_string(rest.size()) + " bytes left)");
    }
    *streams[i] = rest.substr(0, length);
    rest.remove_prefix(length);
  }
  if (!rest.empty()) {
    return Fail(TPatchError::Damaged, "the patch goes on for " + std::to_string(rest.size()) +
                                          " bytes after its last stream");
  }
  return {};
}

// Neither the target limit nor the streams are checked, so this also answers for a patch that
// ReadPatchHeader turns down as too large.
std::optional<std::uint64_t> PatchTargetSize(std::string_view patch) {
  TPatchHeader header;
  if (ReadIdentities(patch, header).Error != TPatchError::None) return std::nullopt;
  return header.TargetSize;
}

}  // namespace pellucid
