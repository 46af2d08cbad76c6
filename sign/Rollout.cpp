/*
 * Places an installation in a rollout bucket for a release by hashing its id together with a
 * digest of the release's files. Nothing else enters the hash, so the same id and release give the
 * same bucket on each run, while another release normally spreads the installations anew.
 */
#include "sign/Rollout.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace pellucid {

namespace {

void StartSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

// The 8-byte little-endian length in front keeps field borders apart: "ab", "c" and "a", "bc"
// would otherwise hash alike.
void AddField(crypto_hash_sha256_state& state, std::string_view field) {
  std::array<unsigned char, 8> length{};
  std::uint64_t size = field.size();
  for (unsigned char& byte : length) {
    byte = static_cast<unsigned char>(size & 0xFF);
    size >>= 8;
  }
  crypto_hash_sha256_update(&state, length.data(), length.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(field.data()),
                            field.size());
}

}  // namespace

std::string NewInstallId() {
  StartSodium();
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // 16 bytes make 32 hex digits, plus the terminating zero that sodium_bin2hex writes and pop_back
  // removes.
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return hex;
}

// The digest is 32 raw bytes, not hex, and depends on the order of the files.
std::string ReleaseDigest(const std::vector<TReleaseFile>& files) {
  StartSodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (const TReleaseFile& file : files) {
    for (const std::string_view field : {file.Name, file.Ver, file.Size}) AddField(state, field);
  }
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

int RolloutBucket(std::string_view installId, std::string_view releaseDigest) {
  StartSodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(installId.data()),
                            installId.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(releaseDigest.data()),
                            releaseDigest.size());
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256_final(&state, hash.data());
  std::uint64_t head = 0;
  // Takes the first 8 bytes, highest first, so the number does not depend on the machine's byte
  // order; the remainder lies between 0 and kRolloutBuckets - 1.
  for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | hash[i];
  return static_cast<int>(head % kRolloutBuckets);
}

}  // namespace pellucid
