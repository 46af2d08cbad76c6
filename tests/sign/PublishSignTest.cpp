// pellucidsync-publish with a key made by minisign: what it signs, minisign verifies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "sign/SignedList.h"
#include "tests/sign/MinisignKey.h"
#include "tests/toolkit/TempDir.h"

namespace pellucid {
namespace {

namespace fs = std::filesystem;

using test::Quoted;
using test::ReadAll;
using test::Shell;
using test::WriteAll;

// Runs the publisher as a child process on a two-file release and lets the minisign executable
// judge what it signed. SetUp gives each test its own temporary folder with the release and a key
// pair. Publish writes below out/, and MinisignVerify and Freshness then read the lists and
// signatures back from out/Download, so a test has to publish before it checks. Failures show up
// as exit statuses, since the commands' output is discarded.
class PublishSigned : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(Release() / "a.txt", "first file");
    WriteAll(Release() / "sub" / "b.dat", "second file");
    // -W makes a key without a password, so the publisher can read it with nobody there to answer
    // a prompt.
    ASSERT_EQ(Shell(std::string(MINISIGN_EXECUTABLE) + " -G -W -p " + Quoted(Key() + ".pub") +
                    " -s " + Quoted(Key())),
              0);
  }
  fs::path Release() const { return dir_.Path() / "release"; }
  fs::path Download() const { return dir_.Path() / "out" / "Download"; }
  std::string Key() const { return (dir_.Path() / "key").string(); }
  int Publish(const std::string& extra) const {
    // extra goes into the shell command as it is, which lets a test pass several options at once;
    // paths inside it must already be quoted.
    return Shell(std::string(PELLUCIDSYNC_PUBLISH) + " " + Quoted(Release()) + " " +
                 Quoted(dir_.Path() / "out") + " --base-url http://127.0.0.1/ " + extra);
  }
  int MinisignVerify(const fs::path& file) const {
    // minisign looks for the signature beside the file, under the same name with .minisig added.
    return Shell(std::string(MINISIGN_EXECUTABLE) + " -V -m " + Quoted(file) + " -p " +
                 Quoted(Key() + ".pub"));
  }
  // Gives the freshness fields from a signature's trusted comment, or nullopt when it has no such
  // line. The newline in the searched text keeps "untrusted comment: " from matching.
  std::optional<TFreshness> Freshness(const fs::path& signature) const {
    const std::string text = ReadAll(signature);
    const std::size_t at = text.find("\ntrusted comment: ");
    if (at == std::string::npos) return std::nullopt;
    // 18 is the length of the searched text, newline included, so from is the comment's first
    // character.
    const std::size_t from = at + 18;
    return ReadFreshness(text.substr(from, text.find('\n', from) - from));
  }

  test::TempDir dir_;
};

TEST_F(PublishSigned, MinisignVerifiesBothListForms) {
  ASSERT_EQ(Publish("--sign-key " + Quoted(Key()) + " --expires 12h"), 0);
  EXPECT_EQ(MinisignVerify(Download() / "update.txt"), 0);

  // The TCP form: the records up to the last "#", then their signature file.
  const std::string tcp = ReadAll(Download() / "update.tcp");
  const std::size_t last = tcp.rfind('#');
  ASSERT_NE(last, std::string::npos);
  // The last '#' belongs to the signed bytes: "a#b#SIG" has it at 3, giving "a#b#" and "SIG".
  WriteAll(dir_.Path() / "records.txt", tcp.substr(0, last + 1));
  WriteAll(dir_.Path() / "records.txt.minisig", tcp.substr(last + 1));
  EXPECT_EQ(MinisignVerify(dir_.Path() / "records.txt"), 0);
  EXPECT_NE(tcp.find("a.txt.Zzip&&"), std::string::npos);

  const auto freshness = Freshness(Download() / "update.txt.minisig");
  ASSERT_TRUE(freshness);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // 12 hours are 43,200 seconds; the 60 allow for the time between signing and this check.
  EXPECT_NEAR(static_cast<double>(freshness->Expires - now), 12 * 3600, 60);
}

TEST_F(PublishSigned, SerialGrowsWithEveryPublication) {
  ASSERT_EQ(Publish("--sign-key " + Quoted(Key())), 0);
  const auto first = Freshness(Download() / "update.txt.minisig");
  ASSERT_EQ(Publish("--sign-key " + Quoted(Key())), 0);
  const auto second = Freshness(Download() / "update.txt.minisig");
  ASSERT_TRUE(first && second);
  EXPECT_GT(second->Serial, first->Serial);
  // Without --expires a list lives 30 days, counted from its own timestamp rather than this test's
  // clock.
  EXPECT_NEAR(static_cast<double>(second->Expires - second->Timestamp), 30 * 86400, 1);

  // Published again without a key: no signature of another list is left behind.
  ASSERT_EQ(Publish(""), 0);
  EXPECT_FALSE(fs::exists(Download() / "update.txt.minisig"));
  EXPECT_EQ(ReadAll(Download() / "update.tcp").find("untrusted comment"), std::string::npos);
}

TEST_F(PublishSigned, RefusesBadKeysAndDurations) {
  WriteAll(dir_.Path() / "not-a-key", "untrusted comment: x\nAAAA\n");
  struct TCase {
    const char* name;
    std::string arguments;
    int status;
  };
  // Status 2 answers bad options and status 1 a key file that cannot be used.
  const TCase cases[] = {
      {"days", "--sign-key " + Quoted(Key()) + " --expires 2d", 0},
      {"zero", "--sign-key " + Quoted(Key()) + " --expires 0d", 2},
      {"no unit", "--sign-key " + Quoted(Key()) + " --expires 30", 2},
      {"unknown unit", "--sign-key " + Quoted(Key()) + " --expires 3w", 2},
      {"expiry without key", "--expires 3d", 2},
      {"missing key file", "--sign-key " + Quoted(dir_.Path() / "missing"), 1},
      {"not a key", "--sign-key " + Quoted(dir_.Path() / "not-a-key"), 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Publish(c.arguments), c.status);
  }
}

}  // namespace
}  // namespace pellucid
