// Reading a password-protected key made by minisign. Slow: every key derivation is scrypt
// with minisign's limits (1 GiB of memory).
#include <gtest/gtest.h>

#include "sign/Minisign.h"
#include "tests/sign/MinisignKey.h"
#include "tests/toolkit/TempDir.h"

namespace pellucid {
namespace {

using test::ReadAll;
using test::TMinisignKey;

TEST(Minisign, EncryptedKeyNeedsItsPassword) {
  test::TempDir dir;
  const TMinisignKey made(dir.Path(), "s3cret");
  const auto pub = ReadPublicKey(ReadAll(made.Public));
  ASSERT_TRUE(pub);
  EXPECT_EQ(PublicHalf(made.Read("s3cret")).Key, pub->Key);
  EXPECT_THROW(made.Read("wrong"), TSignError);
}

}  // namespace
}  // namespace pellucid
