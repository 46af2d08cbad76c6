// Any bytes as the signed TCP list text a server sends: split into records and signature,
// the signature checked against our key. And the records signed with that key: the list must
// verify with its trusted comment, be judged by its freshness, and fail once one byte changes.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sign/Minisign.h"
#include "sign/SignedList.h"
#include "toolkit/Gbk.h"

namespace {

using namespace pellucid;

// A fixed key, so that seeds signed with it reach the checks behind the signature.
TSecretKey MakeKey() {
  if (sodium_init() < 0) __builtin_trap();
  TSecretKey key;
  unsigned char seed[crypto_sign_SEEDBYTES] = {'p', 'e', 'l', 'l', 'u', 'c', 'i', 'd'};
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(publicKey, key.Key.data(), seed);
  key.KeyId = {1, 2, 3, 4, 5, 6, 7, 8};
  return key;
}

constexpr std::int64_t kNow = 1800000000;

void ReadSent(const TPublicKey& key, std::string_view text) {
  const TSignedTcpText split = SplitSignedTcpText(text);
  if (std::string(split.Records) + std::string(split.Signature) != text) __builtin_trap();
  if (!split.Records.empty() && split.Records.back() != '#') __builtin_trap();
  // No separator after the records; a '#' that is a trail byte separates nothing.
  for (std::size_t i = 0; i < split.Signature.size(); i += GbkCharLength(split.Signature, i)) {
    if (split.Signature[i] == '#') __builtin_trap();
  }
  const TListCheck check = CheckSignedList(key, split.Records, split.Signature, 0, kNow);
  if (check.Verdict == TListVerdict::Accepted &&
      VerifyMessage(key, split.Records, split.Signature).Result != TVerifyResult::Good) {
    __builtin_trap();
  }
}

void SignAndCheck(const TSecretKey& secret, const TPublicKey& key, std::string_view records) {
  const std::int64_t serial = static_cast<std::int64_t>(records.size()) - 8;
  const TFreshness freshness{kNow - 60, serial, kNow + serial};
  const std::string comment = FreshnessComment(freshness);
  const std::string signature = SignMessage(secret, records, comment, "fuzz");
  const TVerified verified = VerifyMessage(key, records, signature);
  if (verified.Result != TVerifyResult::Good || verified.TrustedComment != comment) {
    __builtin_trap();
  }
  const TListCheck check = CheckSignedList(key, records, signature, 0, kNow);
  const bool fresh = freshness.Expires > kNow && serial >= 0;
  if ((check.Verdict == TListVerdict::Accepted) != fresh) __builtin_trap();
  if (fresh && check.Serial != serial) __builtin_trap();
  if (!records.empty()) {
    std::string changed(records);
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x20);
    if (VerifyMessage(key, changed, signature).Result == TVerifyResult::Good) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TSecretKey secret = MakeKey();
  static const TPublicKey key = PublicHalf(secret);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReadSent(key, bytes);
  SignAndCheck(secret, key, bytes);
  return 0;
}
