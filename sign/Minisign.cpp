/*
 * Reads minisign key files, and creates and checks minisign signatures with libsodium. Input is
 * split into lines, its base64 decoded, and its size and algorithm tag checked before fields are
 * copied from fixed offsets. SignMessage makes two signatures, one over the message digest and one
 * binding the trusted comment to the first, and VerifyMessage needs both to hold. Malformed public
 * keys and signature files come back as values, while bad secret keys and signing input raise
 * TSignError.
 */
#include "sign/Minisign.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace pellucid {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kChecksumAlgorithm = "B2";
constexpr std::string_view kScrypt = "Sc";

// Layout of the decoded secret key file.
constexpr std::size_t kSaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t kChecksumBytes = crypto_generichash_BYTES;
// Key id, secret key and checksum, 8 + 64 + 32 = 104 bytes; this is the part that a password
// encrypts.
constexpr std::size_t kKeyBlockBytes = 8 + crypto_sign_SECRETKEYBYTES + kChecksumBytes;
// Three two-byte tags (signature algorithm, key derivation, checksum algorithm), the salt, two
// 8-byte scrypt limits and the key block: 6 + 32 + 16 + 104 = 158 bytes.
constexpr std::size_t kSecretFileBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + kKeyBlockBytes;
constexpr std::size_t kPublicBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;

void EnsureSodium() {
  if (sodium_init() < 0) throw TSignError("libsodium cannot start");
}

std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
  // libsodium must not be handed the null buffer of an empty vector.
  if (text.empty()) return std::vector<unsigned char>{};
  std::vector<unsigned char> bytes(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character that is not base64 and still
  // reports success, so the end has to be compared with the end of the text to turn down trailing
  // junk.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string EncodeBase64(const unsigned char* data, std::size_t size) {
  // The encoded length counts the terminating zero: 42 bytes need 56 characters plus one.
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero
  return text;
}

// The lines of a text, without their "\n" or "\r\n"; a last line without an end counts.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // With no newline left, end is npos and substr takes the whole rest. "a\r\n\nb" gives "a", ""
    // and "b", while a final newline adds no empty line.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool StartsWith(const std::vector<unsigned char>& bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

std::uint64_t LittleEndian64(const unsigned char* p) {
  std::uint64_t value = 0;
  // Starts at the highest byte, so the bytes 01 02 followed by six zeros give 0x0201, or 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

std::array<unsigned char, crypto_generichash_BYTES_MAX> Blake2b512(std::string_view message) {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  return digest;
}

// The checksum minisign keeps over algorithm, key id and secret key.
std::array<unsigned char, kChecksumBytes> KeyChecksum(const unsigned char* keyIdAndKey) {
  std::array<unsigned char, kChecksumBytes> sum{};
  crypto_generichash_state state;
  // The output length is a parameter of BLAKE2b itself, so this 32-byte sum is not the first half
  // of a 64-byte digest, and the size must match the one used when the key was written.
  crypto_generichash_init(&state, nullptr, 0, sum.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kLegacyAlgorithm.data()),
                            kLegacyAlgorithm.size());
  crypto_generichash_update(&state, keyIdAndKey, 8 + crypto_sign_SECRETKEYBYTES);
  crypto_generichash_final(&state, sum.data(), sum.size());
  return sum;
}

// A line feed in a comment would shift the lines VerifyMessage counts on, and a carriage return at
// its end would be stripped by Lines, so the text checked would differ from the text signed.
bool IsSingleLine(std::string_view text) { return text.find_first_of("\r\n") == text.npos; }

}  // namespace

// A plain memset on an object about to die may be optimised away; sodium_memzero is not. Each copy
// of a key wipes its own bytes.
TSecretKey::~TSecretKey() { sodium_memzero(Key.data(), Key.size()); }

std::optional<TPublicKey> ReadPublicKey(std::string_view text) {
  std::vector<std::string_view> lines = Lines(text);
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Once the optional comment line and trailing blank lines are gone, exactly one line may remain;
  // an empty text or a second key gives nullopt.
  if (lines.size() != 1) return std::nullopt;
  std::string_view line = lines.front();
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  const auto bytes = DecodeBase64(line);
  if (!bytes || bytes->size() != kPublicBytes || !StartsWith(*bytes, kLegacyAlgorithm)) {
    return std::nullopt;
  }
  TPublicKey key;
  // Bytes 0 and 1 are the tag, 2 to 9 the key id and 10 to 41 the key; the size check above keeps
  // these copies in range.
  std::memcpy(key.KeyId.data(), bytes->data() + 2, key.KeyId.size());
  std::memcpy(key.Key.data(), bytes->data() + 10, key.Key.size());
  return key;
}

std::string PublicKeyLine(const TPublicKey& key) {
  std::vector<unsigned char> bytes(kLegacyAlgorithm.begin(), kLegacyAlgorithm.end());
  bytes.insert(bytes.end(), key.KeyId.begin(), key.KeyId.end());
  bytes.insert(bytes.end(), key.Key.begin(), key.Key.end());
  return EncodeBase64(bytes.data(), bytes.size());
}

TPublicKey PublicHalf(const TSecretKey& key) {
  TPublicKey pub;
  pub.KeyId = key.KeyId;
  // The public key is the second half of the 64-byte secret key, so it is copied out, not
  // computed.
  crypto_sign_ed25519_sk_to_pk(pub.Key.data(), key.Key.data());
  return pub;
}

// Decodes the key file, undoes the password encryption if there is any, then tests the result by
// its checksum and by rebuilding the key pair from its seed. Only the first two lines are used.
TSecretKey ReadSecretKey(std::string_view fileText, const std::function<std::string()>& password) {
  EnsureSodium();
  const std::vector<std::string_view> lines = Lines(fileText);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    throw TSignError("not a minisign secret key file");
  }
  auto bytes = DecodeBase64(lines[1]);
  if (!bytes || bytes->size() != kSecretFileBytes || !StartsWith(*bytes, kLegacyAlgorithm) ||
      std::string_view(reinterpret_cast<const char*>(bytes->data() + 4), 2) != kChecksumAlgorithm) {
    throw TSignError("not a minisign secret key file");
  }
  // After the three tags the salt fills bytes 6 to 37, the limits start at 38 and 46, and the key
  // block at 54.
  const unsigned char* salt = bytes->data() + 6;
  const std::uint64_t opsLimit = LittleEndian64(salt + kSaltBytes);
  const std::uint64_t memLimit = LittleEndian64(salt + kSaltBytes + 8);
  unsigned char* block = bytes->data() + 6 + kSaltBytes + 16;
  const std::string_view kdf(reinterpret_cast<const char*>(bytes->data() + 2), 2);

  if (kdf == kScrypt) {
    std::string secret = password();
    std::array<unsigned char, kKeyBlockBytes> stream{};
    // scrypt stretches the password into 104 bytes, one for each byte of the key block. The limits
    // have to be those stored in the file, since other values would give another stream.
    const int failed = crypto_pwhash_scryptsalsa208sha256(
        stream.data(), stream.size(), secret.data(), secret.size(), salt,
        static_cast<unsigned long long>(opsLimit), static_cast<std::size_t>(memLimit));
    sodium_memzero(secret.data(), secret.size());
    if (failed != 0) throw TSignError("cannot derive the key from the password (out of memory?)");
    // XOR undoes itself, so the stream that encrypted the block restores it, in place. A wrong
    // password also yields bytes here, which only the checks below can tell from a key.
    for (std::size_t i = 0; i < kKeyBlockBytes; ++i) block[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
  } else if (kdf != std::string_view("\0\0", 2)) {
    throw TSignError("unknown key derivation in the secret key file");
  }

  TSecretKey key;
  std::memcpy(key.KeyId.data(), block, key.KeyId.size());
  std::memcpy(key.Key.data(), block + 8, key.Key.size());
  // An unencrypted key may carry a zero checksum; the key pair itself must always agree.
  const unsigned char* checksum = block + 8 + crypto_sign_SECRETKEYBYTES;
  const bool checksumWritten = !sodium_is_zero(checksum, kChecksumBytes);
  const bool checksumGood =
      !checksumWritten || sodium_memcmp(KeyChecksum(block).data(), checksum, kChecksumBytes) == 0;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> derived{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded{};
  // The first 32 bytes of the key are the seed. Deriving the pair from it again and comparing all
  // 64 bytes catches a stored public half that does not belong to the seed, even when no checksum
  // was written.
  crypto_sign_seed_keypair(derived.data(), expanded.data(), key.Key.data());
  const bool pairGood = sodium_memcmp(expanded.data(), key.Key.data(), expanded.size()) == 0;
  sodium_memzero(expanded.data(), expanded.size());
  sodium_memzero(bytes->data(), bytes->size());
  if (!checksumGood || !pairGood) {
    throw TSignError(kdf == kScrypt ? "wrong password for the secret key"
                                    : "the secret key file is damaged");
  }
  return key;
}

// The file has four lines: the untrusted comment; base64 of tag, key id and signature; the trusted
// comment; base64 of the second signature. The untrusted comment is covered by neither signature.
std::string SignMessage(const TSecretKey& key, std::string_view message,
                        std::string_view trustedComment, std::string_view untrustedComment) {
  EnsureSodium();
  if (!IsSingleLine(trustedComment) || !IsSingleLine(untrustedComment)) {
    throw TSignError("a signature comment must be one line");
  }
  const auto digest = Blake2b512(message);
  std::array<unsigned char, kSignatureBytes> signature{};
  std::memcpy(signature.data(), kPrehashedAlgorithm.data(), 2);
  std::memcpy(signature.data() + 2, key.KeyId.data(), key.KeyId.size());
  unsigned char* sig = signature.data() + 10;
  crypto_sign_detached(sig, nullptr, digest.data(), digest.size(), key.Key.data());

  // Signing the 64 signature bytes followed by the trusted comment ties the comment to this very
  // signature. VerifyMessage must join the same bytes in the same order.
  std::vector<unsigned char> global(sig, sig + crypto_sign_BYTES);
  global.insert(global.end(), trustedComment.begin(), trustedComment.end());
  std::array<unsigned char, crypto_sign_BYTES> globalSig{};
  crypto_sign_detached(globalSig.data(), nullptr, global.data(), global.size(), key.Key.data());

  return std::string(kUntrusted) + std::string(untrustedComment) + "\n" +
         EncodeBase64(signature.data(), signature.size()) + "\n" + std::string(kTrusted) +
         std::string(trustedComment) + "\n" + EncodeBase64(globalSig.data(), globalSig.size()) +
         "\n";
}

TVerified VerifyMessage(const TPublicKey& key, std::string_view message,
                        std::string_view signatureFile) {
  EnsureSodium();
  const std::vector<std::string_view> lines = Lines(signatureFile);
  // Lines past the fourth are ignored. The empty return value means Malformed, the default of
  // TVerified.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return {};
  }
  const auto signature = DecodeBase64(lines[1]);
  const auto globalSig = DecodeBase64(lines[3]);
  if (!signature || signature->size() != kSignatureBytes || !globalSig ||
      globalSig->size() != crypto_sign_BYTES) {
    return {};
  }
  const bool prehashed = StartsWith(*signature, kPrehashedAlgorithm);
  if (!prehashed && !StartsWith(*signature, kLegacyAlgorithm)) return {};
  // Key ids are compared before any signature is checked, so a file made with another key is told
  // apart from a changed message.
  if (std::memcmp(signature->data() + 2, key.KeyId.data(), key.KeyId.size()) != 0) {
    return {TVerifyResult::OtherKey, {}};
  }
  const unsigned char* sig = signature->data() + 10;
  const auto digest = Blake2b512(message);
  // The tag decides what was signed: "ED" the 64-byte BLAKE2b digest, "Ed" the message itself.
  const bool messageGood =
      prehashed
          ? crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.Key.data()) == 0
          : crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), key.Key.data()) == 0;
  const std::string_view trusted = lines[2].substr(kTrusted.size());
  std::vector<unsigned char> global(sig, sig + crypto_sign_BYTES);
  global.insert(global.end(), trusted.begin(), trusted.end());
  const bool commentGood = crypto_sign_verify_detached(globalSig->data(), global.data(),
                                                       global.size(), key.Key.data()) == 0;
  if (!messageGood || !commentGood) return {TVerifyResult::BadSignature, {}};
  return {TVerifyResult::Good, std::string(trusted)};
}

}  // namespace pellucid
