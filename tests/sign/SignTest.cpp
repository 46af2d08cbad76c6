// Keys and signatures against Debian's minisign, the freshness rules and the hashes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sign/Minisign.h"
#include "sign/PackageChecks.h"
#include "sign/Sha256.h"
#include "sign/SignedList.h"
#include "tests/sign/MinisignKey.h"
#include "tests/toolkit/TempDir.h"

namespace pellucid {
namespace {

namespace fs = std::filesystem;
using test::Quoted;
using test::ReadAll;
using test::Shell;
using test::TMinisignKey;
using test::WriteAll;

// Tests the signing code against the minisign executable in both directions, then the list checks
// and file hashes used with it. The Minisign tests make real key pairs in temporary folders,
// exchange files with the tool, and edit good signatures and keys to see them refused. The
// SignedList tests add serial and expiry rules on top of a valid signature, and the last ones
// cover hashing, hash comparison and the queue of package checks. This message is what the
// signature tests sign; its CRLF line ends count, because signatures cover exact bytes.
const std::string kMessage = "[update]\r\n<FileCount>1</FileCount>\r\n[/update]\r\n";

TEST(Minisign, ItsKeysSignWhatItVerifies) {
  test::TempDir dir;
  const TMinisignKey made(dir.Path());
  const TSecretKey key = made.Read();
  const auto pub = ReadPublicKey(ReadAll(made.Public));
  ASSERT_TRUE(pub);
  // The public half derived from the secret key must equal the one minisign wrote to its own file,
  // key id included; verifiers use that id to tell a foreign key from a bad signature.
  EXPECT_EQ(pub->Key, PublicHalf(key).Key);
  EXPECT_EQ(pub->KeyId, key.KeyId);

  WriteAll(dir.Path() / "list.txt", kMessage);
  // The name has to be the message's name plus .minisig, which is where minisign -V looks when
  // given only -m.
  WriteAll(dir.Path() / "list.txt.minisig", SignMessage(key, kMessage, "serial:1", "ours"));
  EXPECT_EQ(Shell(std::string(MINISIGN_EXECUTABLE) + " -V -m " + Quoted(dir.Path() / "list.txt") +
                  " -p " + Quoted(made.Public)),
            0);
  // One changed byte must fail there too, or the check above proves nothing.
  WriteAll(dir.Path() / "list.txt", kMessage + " ");
  EXPECT_NE(Shell(std::string(MINISIGN_EXECUTABLE) + " -V -m " + Quoted(dir.Path() / "list.txt") +
                  " -p " + Quoted(made.Public)),
            0);
}

TEST(Minisign, VerifiesWhatMinisignSigns) {
  test::TempDir dir;
  const TMinisignKey made(dir.Path());
  const auto pub = ReadPublicKey(ReadAll(made.Public));
  ASSERT_TRUE(pub);
  const fs::path file = dir.Path() / "list.txt";
  WriteAll(file, kMessage);
  for (const std::string flag : {"", "-l"}) {  // prehashed "ED" and legacy "Ed"
    SCOPED_TRACE(flag);
    // Each pass signs to the same list.txt.minisig, so the signature is read and checked before
    // the next flag replaces it. The inner quotes keep the trusted comment one shell argument.
    ASSERT_EQ(Shell(std::string(MINISIGN_EXECUTABLE) + " -S " + flag + " -s " +
                    Quoted(made.Secret) + " -m " + Quoted(file) + " -t 'serial:7 expires:9'"),
              0);
    const std::string signature = ReadAll(dir.Path() / "list.txt.minisig");
    const TVerified verified = VerifyMessage(*pub, kMessage, signature);
    EXPECT_EQ(verified.Result, TVerifyResult::Good);
    EXPECT_EQ(verified.TrustedComment, "serial:7 expires:9");
    // The same signature over a longer message must fail in both formats, which shows that the
    // message itself is checked and not just the comment.
    EXPECT_EQ(VerifyMessage(*pub, kMessage + "x", signature).Result, TVerifyResult::BadSignature);
  }
}

TEST(Minisign, RefusesChangedSignatures) {
  test::TempDir dir;
  const TSecretKey key = TMinisignKey(dir.Path()).Read();
  test::TempDir otherDir;
  const TSecretKey other = TMinisignKey(otherDir.Path()).Read();
  const TPublicKey pub = PublicHalf(key);
  const std::string good = SignMessage(key, kMessage, "serial:1 expires:2", "ours");

  std::string comment = good;
  // The replacement is as long as the original, so the layout stays intact and only the signed
  // comment's content differs.
  comment.replace(comment.find("serial:1"), 8, "serial:9");
  std::string untrusted = good;
  untrusted.replace(untrusted.find("ours"), 4, "mine");
  std::string lineEnds = good;
  // Inserting "\r" pushes the newline one place on, so the search resumes two further: a newline
  // at 5 moves to 6 and the next search starts at 7. A step of one would find the same newline
  // forever.
  for (std::size_t at = 0; (at = lineEnds.find('\n', at)) != std::string::npos; at += 2) {
    lineEnds.insert(at, "\r");
  }
  struct TCase {
    const char* name;
    std::string message;
    std::string signature;
    TVerifyResult expected;
  };
  // Malformed means the text lacks the four usable lines, BadSignature that a readable signature
  // does not fit, and OtherKey that it names a different key id. The "three lines" row starts its
  // search before the final newline: in "a\nb\nc\nd\n", of size 8, it looks back from 6, finds the
  // newline at 5 and keeps "a\nb\nc\n".
  const TCase cases[] = {
      {"good", kMessage, good, TVerifyResult::Good},
      {"untrusted comment is not signed", kMessage, untrusted, TVerifyResult::Good},
      {"CRLF line ends", kMessage, lineEnds, TVerifyResult::Good},
      {"message one byte longer", kMessage + "\n", good, TVerifyResult::BadSignature},
      {"message one byte changed", "X" + kMessage.substr(1), good, TVerifyResult::BadSignature},
      {"trusted comment changed", kMessage, comment, TVerifyResult::BadSignature},
      {"another key", kMessage, SignMessage(other, kMessage, "c", "u"), TVerifyResult::OtherKey},
      {"empty", kMessage, "", TVerifyResult::Malformed},
      {"three lines", kMessage, good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       TVerifyResult::Malformed},
      {"empty signature line", kMessage,
       good.substr(0, good.rfind('\n', good.size() - 2) + 1) + "\n", TVerifyResult::Malformed},
      {"not base64", kMessage, "untrusted comment: x\n!!\ntrusted comment: y\n!!\n",
       TVerifyResult::Malformed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyMessage(pub, c.message, c.signature).Result, c.expected);
  }
}

TEST(Minisign, PublicKeyForms) {
  test::TempDir dir;
  const TMinisignKey made(dir.Path());
  const std::string file = ReadAll(made.Public);
  // Takes the text between the first and last newline, which is the bare key line: in "c\nKEY\n"
  // these are at 1 and 5, so 5 - 1 - 1 = 3 characters from 2.
  const std::string line = file.substr(file.find('\n') + 1, file.rfind('\n') - file.find('\n') - 1);
  struct TCase {
    const char* name;
    std::string text;
    bool valid;
  };
  // The row with another algorithm keeps the line's length, so its refusal cannot come from a size
  // check. Blanks and line ends around one key line are accepted, but a second key line is not.
  const TCase cases[] = {
      {"whole file", file, true},
      {"key line", line, true},
      {"key line with blanks", "  " + line + " \r\n", true},
      {"key line cut short", line.substr(0, line.size() - 4), false},
      {"signature algorithm", "RUS" + line.substr(3), false},
      {"empty", "", false},
      {"two key lines", line + "\n" + line, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = ReadPublicKey(c.text);
    EXPECT_EQ(key.has_value(), c.valid);
    if (key) {
      // Whichever form was read, writing the key gives back the same bare line, without comment or
      // blanks.
      EXPECT_EQ(PublicKeyLine(*key), line);
    }
  }
}

TEST(Minisign, SecretKeyFileDamage) {
  test::TempDir dir;
  const TMinisignKey made(dir.Path());
  const std::string file = ReadAll(made.Secret);
  const std::size_t keyLine = file.find('\n') + 1;
  std::string flipped = file;
  // A character inside the secret key bytes, past algorithm, salt and limits.
  flipped[keyLine + 100] = flipped[keyLine + 100] == 'A' ? 'B' : 'A';
  const auto noPassword = [] { return std::string(); };
  EXPECT_THROW(ReadSecretKey(flipped, noPassword), TSignError);
  // Without its comment line the file is refused, even though the key line is whole.
  EXPECT_THROW(ReadSecretKey(file.substr(keyLine), noPassword), TSignError);
  EXPECT_THROW(ReadSecretKey(ReadAll(made.Public), noPassword), TSignError);
}

TEST(SignedList, Verdicts) {
  test::TempDir dir;
  const TSecretKey key = TMinisignKey(dir.Path()).Read();
  const TPublicKey pub = PublicHalf(key);
  // A fixed clock value keeps the verdicts independent of when the test runs; the expiry times
  // below lie just around it.
  const std::int64_t now = 1'800'000'000;
  // Each of these signatures is valid for the same message, so only the trusted comment can change
  // the verdict.
  const auto signedWith = [&](std::string comment) {
    return SignMessage(key, kMessage, comment, "u");
  };
  struct TCase {
    const char* name;
    std::string signature;
    std::int64_t highest;
    TListVerdict expected;
  };
  // The third column is the highest serial accepted before. An equal serial passes, so the same
  // list can be read again, while a lower one is a rollback. A list is expired from the very
  // second it names, and a missing or unreadable expiry counts as expired too. Text that does not
  // begin like a signature is Unsigned; one that begins properly but is incomplete is
  // BadSignature.
  const TCase cases[] = {
      {"fresh", signedWith("timestamp:1 serial:50 expires:1800000100"), 40, TListVerdict::Accepted},
      {"same serial again", signedWith("serial:50 expires:1800000100"), 50, TListVerdict::Accepted},
      {"older serial", signedWith("serial:49 expires:1800000100"), 50, TListVerdict::RolledBack},
      {"expired", signedWith("serial:50 expires:1799999999"), 0, TListVerdict::Expired},
      {"expires now", signedWith("serial:50 expires:1800000000"), 0, TListVerdict::Expired},
      {"no expiry", signedWith("serial:50"), 0, TListVerdict::Expired},
      {"expiry not a number", signedWith("serial:50 expires:soon"), 0, TListVerdict::Expired},
      {"unsigned", "", 0, TListVerdict::Unsigned},
      {"only line ends", "\r\n", 0, TListVerdict::Unsigned},
      {"error page", "<html>404 Not Found</html>", 0, TListVerdict::Unsigned},
      {"damaged", "untrusted comment: x\n", 0, TListVerdict::BadSignature},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TListCheck check = CheckSignedList(pub, kMessage, c.signature, c.highest, now);
    EXPECT_EQ(check.Verdict, c.expected);
    if (c.expected == TListVerdict::Accepted) {
      // Both accepted rows carry serial 50, whatever the highest one before was.
      EXPECT_EQ(check.Serial, 50);
    }
  }
  const TFreshness freshness{1, 2, 3};
  // Writing the fields as a comment and reading them back must keep each in its place, hence three
  // different values.
  const auto read = ReadFreshness(FreshnessComment(freshness));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Timestamp, 1);
  EXPECT_EQ(read->Serial, 2);
  EXPECT_EQ(read->Expires, 3);
}

TEST(SignedList, TcpTextSplitsAtTheLastHash) {
  struct TCase {
    const char* text;
    const char* records;
    const char* signature;
  };
  // The records keep their closing '#', and everything after it is signature text. With no '#'
  // that ends a record, the records are empty and the whole text lands in the signature.
  const TCase cases[] = {
      {"a&1&2#b&3&4#SIG\n", "a&1&2#b&3&4#", "SIG\n"},
      {"a&1&2#", "a&1&2#", ""},
      {"no records", "", "no records"},
      // A '#' as the trail byte of a double-byte character ends no record.
      {"a&1&2#\x81#SIG", "a&1&2#", "\x81#SIG"},
      {"", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    const TSignedTcpText split = SplitSignedTcpText(c.text);
    EXPECT_EQ(split.Records, c.records);
    EXPECT_EQ(split.Signature, c.signature);
  }
}

TEST(Sha256, WholeFileUntilStopped) {
  test::TempDir dir;
  const fs::path abc = dir.Path() / "abc";
  WriteAll(abc, "abc");
  // This is the well-known SHA-256 test value for "abc".
  EXPECT_EQ(Sha256FileHex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(Sha256FileHex(dir.Path() / "missing"));
  const std::atomic<bool> stop{true};
  // The flag is set before the call, so even a three-byte file must give no hash; an unreadable
  // file gives the same empty result.
  EXPECT_FALSE(Sha256FileHex(abc, &stop));
}

// Checks added one after another, some while others are hashed, come back in the order added
// with their verdicts; a package that cannot be read never matches.
TEST(PackageChecks, VerdictsInTheOrderAdded) {
  test::TempDir dir;
  std::string big;
  // At least 12 MiB of digits, enough hashing work for later packages to be added while this one
  // is still busy.
  for (std::uint64_t i = 0; big.size() < 12 * 1024 * 1024; ++i) big += std::to_string(i * 7919);
  WriteAll(dir.Path() / "big", big);
  WriteAll(dir.Path() / "abc", "abc");
  // Upper case on purpose: a list may write its hashes either way, and the computed ones are lower
  // case.
  const std::string abcHash = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const std::string bigHash = *Sha256FileHex(dir.Path() / "big");
  struct TCase {
    std::size_t index;
    const char* file;
    std::string listed;
    bool matches;
  };
  // Index 5 is added before 4, so results sorted by index would fail the order check below.
  const TCase cases[] = {{0, "big", bigHash, true},  {1, "abc", abcHash, true},
                         {2, "abc", bigHash, false}, {3, "missing", abcHash, false},
                         {5, "big", abcHash, false}, {4, "abc", "not a hash", false}};
  TPackageChecks checks;
  for (const TCase& c : cases) {
    checks.Add(c.index, dir.Path() / c.file, c.listed);
    // A package counts as held from the moment it is added, whether or not its hashing has begun.
    EXPECT_TRUE(checks.Holds(c.index));
  }
  EXPECT_FALSE(checks.Holds(6));
  std::optional<std::vector<TPackageChecks::TCheck>> verdicts;
  // Polls for up to 2000 * 5 ms = 10 seconds. The assignment in the condition keeps the first
  // settled result, and the loop ends on it without taking again.
  for (int i = 0; i < 2000 && !(verdicts = checks.TakeIfSettled()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(verdicts.has_value());
  const std::vector<TPackageChecks::TCheck>& settled = *verdicts;
  ASSERT_EQ(settled.size(), std::size(cases));
  for (std::size_t i = 0; i < settled.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(settled[i].Index, cases[i].index);
    EXPECT_EQ(settled[i].Package, dir.Path() / cases[i].file);
    EXPECT_EQ(settled[i].Matches, cases[i].matches);
  }
  // Taking the verdicts empties the object, so it no longer holds earlier indexes.
  EXPECT_FALSE(checks.Holds(0));
  // An empty object is settled and hands over an empty list. The one-element fallback makes the
  // check fail if it reported itself unsettled instead.
  EXPECT_TRUE(checks.TakeIfSettled().value_or(std::vector<TPackageChecks::TCheck>{1}).empty());
}

// A run closed while packages wait: nothing is handed over while one is still hashed, and the
// checks left behind end with the object, whatever is still being hashed.
TEST(PackageChecks, UnsettledChecksEndWithTheObject) {
  test::TempDir dir;
  WriteAll(dir.Path() / "big", std::string(64 * 1024 * 1024, 'x'));
  auto checks = std::make_unique<TPackageChecks>();
  // Far more than one wait slice of hashing.
  for (std::size_t i = 0; i < 16; ++i) checks->Add(i, dir.Path() / "big", "0");
  EXPECT_FALSE(checks->TakeIfSettled().has_value());
  EXPECT_TRUE(checks->Holds(15));
  // Destroys the object with work still pending; the test passes only if that returns. The folder
  // was declared first, so its files outlast the checks.
  checks.reset();
}

TEST(Sha256, ListedHashComparison) {
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = hex;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct TCase {
    const char* name;
    std::string listed;
    bool same;
  };
  // Only letter case may differ. The digest ends in 'd', so "c" changes just its last digit, and a
  // shorter, longer or empty listed hash never matches, even when all its digits agree.
  const TCase cases[] = {
      {"same", hex, true},
      {"upper case", upper, true},
      {"last digit differs", hex.substr(0, 63) + "c", false},
      {"cut short", hex.substr(0, 62), false},
      {"trailing blank", hex + " ", false},
      {"empty", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameSha256(c.listed, hex), c.same);
  }
}

}  // namespace
}  // namespace pellucid
