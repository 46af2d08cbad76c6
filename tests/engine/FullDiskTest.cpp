// Copies into the program directory when the disk fills up: a small tmpfs is mounted over the
// program directory, in a mount namespace of this test process only.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "patch/Patch.h"
#include "protocol/PatchTags.h"
#include "sign/Sha256.h"
#include "tests/engine/RunHarness.h"
#include "tests/support/PrivateMounts.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/IniFile.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

// The inflated file fits once on the disk, beside the 16 MiB that unpacking keeps free, but
// not a second time.
constexpr const char* kDiskSize = "size=40m";
constexpr std::size_t kNewFileSize = 22 * 1024 * 1024;

std::string NewContent() {
  std::string bytes;
  for (std::size_t page = 0; bytes.size() < kNewFileSize; ++page) {
    bytes += "help page " + std::to_string(page) + "\n" + std::string(4000, '.');
  }
  bytes.resize(kNewFileSize);
  return bytes;
}

// A tmpfs of kDiskSize over the program directory of h, holding an empty download directory;
// unmounted when it goes.
class TFullDisk {
 public:
  explicit TFullDisk(const TRunHarness& h) : disk_(h.Root(), kDiskSize) {
    if (disk_.Mounted()) fs::create_directories(h.Path("DownLoad"));
  }
  bool Mounted() const { return disk_.Mounted(); }

 private:
  TSmallDisk disk_;
};

struct TFullDiskCase {
  const char* Name;
  std::string Package;
  std::string Installed;                // the file the copy would replace
  std::optional<std::string> OldBytes;  // its contents before the run, when there is one
};

TEST(FullDisk, CopiesLeaveTheOldFilesWhole) {
  const std::vector<TFullDiskCase> cases = {
      {"help file over an older one", "help5.2.chm.Zzip", "help.chm", "old help"},
      {"help file where there was none", "help5.2.chm.Zzip", "help.chm", std::nullopt},
      {"upgrader over the old one", "Upgrade.exe.Zzip", "Upgrade.exe", "old upgrader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunHarness h{TRunHarness::TDrive::Scripted};
    const TFullDisk disk(h);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    if (c.OldBytes) h.Write(c.Installed, *c.OldBytes);
    h.HelpVersion = "5.0";
    // Planning finds the package complete; unpacking inflates it and fails to copy it in place.
    h.Waiting(c.Package, DeflateBytes(NewContent()));
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.Finish());

    EXPECT_EQ(h.Exists(c.Installed), c.OldBytes.has_value());
    if (c.OldBytes) {
      EXPECT_TRUE(h.Read(c.Installed) == *c.OldBytes) << "the installed file changed";
    }
    // The version stays that of the help file still installed.
    EXPECT_EQ(TIniFile(h.Path("Client.ini")).ReadString("ChmVersion", "Help", ""), "5.0");
    const std::string failure = h.run.State().FsPath("DownLoad\\" + c.Package).string() +
                                TranslateText(Builtin(Txt::UnpackFailed), '0');
    EXPECT_TRUE(!h.view.Boxes.empty() && h.view.Boxes[0].Text == failure) << "no failure box";
    for (const auto& entry : fs::recursive_directory_iterator(h.Root())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(kAtomicTempPrefix)) << entry.path();
    }
  }
}

// A patch whose target would leave the disk without unpacking's margin is not applied: the
// trading client still runs from this disk. The patch is refused before anything is written,
// and the package is fetched in its place.
TEST(FullDisk, PatchedFileKeepsTheMarginFree) {
  TRunHarness h{TRunHarness::TDrive::Scripted};
  const TFullDisk disk(h);
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string old = "the installed build";
  const std::string released = old + std::string(30 * 1024 * 1024, '\0');
  const std::string patch = MakePatch(old, released);
  const std::string package = DeflateBytes(released);
  const std::string patchName = PatchFileName("app.bin.Zzip", Sha256Hex(old));
  const TListedPatch listed{Sha256Hex(old), patch.size(), Sha256Hex(patch),
                            "http://updates.test/Download/" + patchName};
  h.Write("app.bin", old);
  h.script.Packages[patchName] = {.Bytes = patch};
  h.script.Packages["app.bin.Zzip"] = {.Bytes = package};
  ASSERT_TRUE(h.Start());
  // The list is asked for at the first tick of the stage clock.
  h.script.List.Text =
      "[update]\r\n<FileCount>1</FileCount>\r\n<FileName1>app.bin.Zzip</FileName1><Ver1></Ver1>"
      "<Size1>" +
      std::to_string(package.size()) +
      "</Size1><Url1>http://updates.test/Download/app.bin.Zzip</Url1><FileHash1>" +
      Sha256Hex(released) + "</FileHash1><Patches1>" + PatchesTagText({listed}) +
      "</Patches1>\r\n[/update]\r\n";
  ASSERT_TRUE(h.Finish());

  EXPECT_EQ(h.script.FetchedNames(), (std::vector<std::string>{patchName, "app.bin.Zzip"}));
  bool refused = false;
  for (const std::string& hint : h.view.Hints) {
    refused = refused || hint.starts_with("app.bin.Zzip: no room on the disk for the patched file");
  }
  EXPECT_TRUE(refused) << ::testing::PrintToString(h.view.Hints);
  EXPECT_FALSE(h.Exists("DownLoad/app.bin"));
  for (const auto& entry : fs::recursive_directory_iterator(h.Root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(kAtomicTempPrefix)) << entry.path();
  }
}

}  // namespace
}  // namespace pellucid::test
