#include "patch/PatchFormat.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "patch/StreamReader.h"

namespace pellucid {

namespace {

constexpr std::size_t kVersionOffset = kPatchMagic.size();
constexpr std::size_t kBaseSizeOffset = kVersionOffset + 4;
constexpr std::size_t kBaseShaOffset = kBaseSizeOffset + 8;
constexpr std::size_t kTargetSizeOffset = kBaseShaOffset + 32;
constexpr std::size_t kCommonSize = kTargetSizeOffset + 8;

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

// Magic, version (one of first to last) and the two identities.
TPatchResult ReadIdentities(std::string_view patch, TPatchHeader& header, std::uint32_t first,
                            std::uint32_t last) {
  if (TPatchResult magic = CheckMagic(patch); magic.Error != TPatchError::None) return magic;
  if (patch.size() < kBaseSizeOffset) {
    return Fail(TPatchError::Damaged, "the patch ends inside its version");
  }
  const std::uint64_t version = GetLittle(patch, kVersionOffset, 4);
  if (version < first || version > last) {
    return Fail(TPatchError::UnknownVersion,
                "the patch has format version " + std::to_string(version) + ", this reader knows " +
                    std::to_string(first) + (first == last ? "" : " to " + std::to_string(last)));
  }
  header.Version = static_cast<std::uint32_t>(version);
  const std::size_t headerSize =
      version == kLegacyPatchVersion ? kLegacyHeaderSize : kPatchHeaderSize;
  if (patch.size() < headerSize) {
    return Fail(TPatchError::Damaged, "the patch ends inside its header (" +
                                          std::to_string(patch.size()) + " of " +
                                          std::to_string(headerSize) + " bytes)");
  }
  header.BaseSize = GetLittle(patch, kBaseSizeOffset, 8);
  patch.copy(reinterpret_cast<char*>(header.BaseSha256.data()), header.BaseSha256.size(),
             kBaseShaOffset);
  header.TargetSize = GetLittle(patch, kTargetSizeOffset, 8);
  return {};
}

// Cuts the streams off the rest of the patch, which they must fill exactly.
TPatchResult TakeStreams(std::string_view rest, const std::uint64_t* lengths,
                         TPatchStream* const* streams, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (lengths[i] > rest.size()) {
      return Fail(TPatchError::Damaged, "a stream of " + std::to_string(lengths[i]) +
                                            " bytes runs past the end of the patch (" +
                                            std::to_string(rest.size()) + " bytes left)");
    }
    streams[i]->Bytes = rest.substr(0, lengths[i]);
    rest.remove_prefix(lengths[i]);
  }
  if (!rest.empty()) {
    return Fail(TPatchError::Damaged, "the patch goes on for " + std::to_string(rest.size()) +
                                          " bytes after its last stream");
  }
  return {};
}

TPatchResult ReadLegacyStreams(std::string_view patch, TPatchHeader& header) {
  std::uint64_t lengths[3];
  for (std::size_t i = 0; i < 3; ++i) lengths[i] = GetLittle(patch, kCommonSize + 8 * i, 8);
  TPatchStream* const streams[] = {&header.Control, &header.Diff, &header.Extra};
  return TakeStreams(patch.substr(kLegacyHeaderSize), lengths, streams, 3);
}

TPatchResult ReadStreams(std::string_view patch, TPatchHeader& header) {
  std::size_t at = kCommonSize;
  patch.copy(reinterpret_cast<char*>(header.TargetSha256.data()), header.TargetSha256.size(), at);
  at += header.TargetSha256.size();
  const std::uint64_t kind = GetLittle(patch, at, 1);
  if (kind > static_cast<std::uint64_t>(TExecutableKind::Elf64)) {
    return Fail(TPatchError::Damaged,
                "the patch names an unknown kind of base (" + std::to_string(kind) + ")");
  }
  header.Kind = static_cast<TExecutableKind>(kind);
  at += 1;
  TPatchStream* const streams[] = {&header.Control, &header.Diff, &header.Extra,
                                   &header.Corrections};
  std::uint64_t lengths[4];
  for (std::size_t i = 0; i < 4; ++i, at += 5) {
    const auto coding = static_cast<std::uint8_t>(GetLittle(patch, at, 1));
    if (coding != kZstdCoding &&
        (coding < kMinLzmaDictionaryLog || coding > kMaxLzmaDictionaryLog)) {
      return Fail(TPatchError::Damaged,
                  "a stream has an unknown coding (" + std::to_string(coding) + ")");
    }
    streams[i]->Coding = coding;
    lengths[i] = GetLittle(patch, at + 1, 4);
  }
  return TakeStreams(patch.substr(kPatchHeaderSize), lengths, streams, 4);
}

TPatchResult CheckTargetSize(const TPatchHeader& header) {
  if (header.TargetSize > kMaxPatchTarget) {
    return Fail(TPatchError::TooLarge,
                "the patch promises a target of " + std::to_string(header.TargetSize) +
                    " bytes, more than the limit of " + std::to_string(kMaxPatchTarget));
  }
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

TSha256Hasher::TSha256Hasher() : Context(EVP_MD_CTX_new()) {
  if (Context == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(Context), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(Context));
    throw std::runtime_error("SHA-256 failed");
  }
}

TSha256Hasher::~TSha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(Context)); }

void TSha256Hasher::Add(const char* bytes, std::size_t size) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(Context), bytes, size) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

TSha256 TSha256Hasher::Digest() {
  TSha256 digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(Context), digest.data(), &size) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

std::string WritePatchHeader(const TPatchHeader& header) {
  std::string out(kPatchMagic);
  PutLittle(out, header.Version, 4);
  PutLittle(out, header.BaseSize, 8);
  out.append(reinterpret_cast<const char*>(header.BaseSha256.data()), header.BaseSha256.size());
  PutLittle(out, header.TargetSize, 8);
  if (header.Version == kLegacyPatchVersion) {
    for (const TPatchStream* stream : {&header.Control, &header.Diff, &header.Extra}) {
      PutLittle(out, stream->Bytes.size(), 8);
    }
    return out;
  }
  out.append(reinterpret_cast<const char*>(header.TargetSha256.data()), header.TargetSha256.size());
  PutLittle(out, static_cast<std::uint64_t>(header.Kind), 1);
  for (const TPatchStream* stream :
       {&header.Control, &header.Diff, &header.Extra, &header.Corrections}) {
    if (stream->Bytes.size() > 0xFFFFFFFFu) throw std::length_error("a patch stream over 4 GiB");
    PutLittle(out, stream->Coding, 1);
    PutLittle(out, stream->Bytes.size(), 4);
  }
  return out;
}

TPatchResult ReadPatchHeader(std::string_view patch, TPatchHeader& header, std::uint32_t newest) {
  if (TPatchResult fixed = ReadIdentities(patch, header, kLegacyPatchVersion, newest);
      fixed.Error != TPatchError::None) {
    return fixed;
  }
  if (TPatchResult size = CheckTargetSize(header); size.Error != TPatchError::None) return size;
  return header.Version == kLegacyPatchVersion ? ReadLegacyStreams(patch, header)
                                               : ReadStreams(patch, header);
}

std::optional<std::uint64_t> PatchTargetSize(std::string_view patch) {
  TPatchHeader header;
  if (ReadIdentities(patch, header, kLegacyPatchVersion, kPatchVersion).Error !=
      TPatchError::None) {
    return std::nullopt;
  }
  return header.TargetSize;
}

}  // namespace pellucid
