#pragma once
// Keys and signatures in minisign's formats, so that `minisign -G` makes the keys and
// `minisign -V` checks what we sign. Ed25519, BLAKE2b and scrypt come from libsodium.
#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellucid {

struct TSignError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using TKeyId = std::array<unsigned char, 8>;

struct TPublicKey {
  TKeyId KeyId{};
  std::array<unsigned char, 32> Key{};
};

// The secret half; wiped when it goes.
class TSecretKey {
 public:
  TSecretKey() = default;
  ~TSecretKey();
  TSecretKey(const TSecretKey& other) = default;
  TSecretKey& operator=(const TSecretKey& other) = default;

  TKeyId KeyId{};
  std::array<unsigned char, 64> Key{};  // libsodium's layout: seed, then public key
};

// The key line of minisign.pub (base64 of "Ed", key id, key), alone or as the whole file
// with its comment line. nullopt for anything else.
std::optional<TPublicKey> ReadPublicKey(std::string_view text);
// The base64 key line of a public key.
std::string PublicKeyLine(const TPublicKey& key);
TPublicKey PublicHalf(const TSecretKey& key);

// A secret key file written by `minisign -G`. password is asked only for an encrypted key.
// Raises TSignError with the reason (not a key, wrong password, damaged).
TSecretKey ReadSecretKey(std::string_view fileText, const std::function<std::string()>& password);

// A detached signature file over message as current minisign writes it: the prehashed
// algorithm "ED" (BLAKE2b-512 of the message). Comments must be single lines.
std::string SignMessage(const TSecretKey& key, std::string_view message,
                        std::string_view trustedComment, std::string_view untrustedComment);

enum class TVerifyResult {
  Good,
  Malformed,     // not a minisign signature file
  OtherKey,      // made with another key
  BadSignature,  // the message or the trusted comment was changed
};

struct TVerified {
  TVerifyResult Result = TVerifyResult::Malformed;
  std::string TrustedComment;  // only when Good
};

// Checks a signature file over message; both the legacy "Ed" and the prehashed "ED".
TVerified VerifyMessage(const TPublicKey& key, std::string_view message,
                        std::string_view signatureFile);

}  // namespace pellucid
