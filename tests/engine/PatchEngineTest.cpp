// The run's use of patches against a scripted transport, for the moments a whole run cannot
// reach: the installed file changes while its patch is on the way.
#include <gtest/gtest.h>

#include <string>

#include "patch/Patch.h"
#include "protocol/PatchTags.h"
#include "sign/Sha256.h"
#include "tests/engine/RunHarness.h"
#include "tests/support/Noise.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

// The list of one file whose patch from old is listed beside its package.
std::string ListWithPatch(const std::string& old, const std::string& released,
                          const std::string& package, const std::string& patch) {
  const TListedPatch listed{
      Sha256Hex(old), patch.size(), Sha256Hex(patch),
      "http://updates.test/Download/" + PatchFileName("app.bin.Zzip", Sha256Hex(old))};
  return "[update]\r\n<FileCount>1</FileCount>\r\n<FileName1>app.bin.Zzip</FileName1><Ver1></Ver1>"
         "<Size1>" +
         std::to_string(package.size()) +
         "</Size1><Url1>http://updates.test/Download/app.bin.Zzip</Url1><PackageHash1>" +
         Sha256Hex(package) + "</PackageHash1><FileHash1>" + Sha256Hex(released) +
         "</FileHash1><Patches1>" + PatchesTagText({listed}) + "</Patches1>\r\n[/update]\r\n";
}

TEST(PatchEngine, InstalledFileChangedWhileThePatchArrivedFallsBackToThePackage) {
  for (const int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    const std::string old = Noise(100000);
    std::string released = old;
    released[5000] ^= 1;
    const std::string package = DeflateBytes(released);
    const std::string patch = MakePatch(old, released);
    const std::string patchName = PatchFileName("app.bin.Zzip", Sha256Hex(old));

    TRunHarness h(TRunHarness::TDrive::Scripted);
    h.Mode = mode;
    h.Write("app.bin", old);
    h.script.Packages[patchName] = {.End = TFakeEnd::Stalled, .Bytes = patch};
    h.script.Packages["app.bin.Zzip"] = {.Bytes = package};
    ASSERT_TRUE(h.Start());
    // Over TCP the list file comes through the file command when the server offers it; the
    // run reads it as over HTTP.
    h.script.List.Text = ListWithPatch(old, released, package, patch);
    h.script.List.ListFile = true;
    ASSERT_TRUE(RunEventsUntil([&] { return h.script.FetchedNames().size() == 1; }));
    EXPECT_EQ(h.script.FetchedNames()[0], patchName);
    h.Write("app.bin", "edited meanwhile");
    h.script.Release();
    ASSERT_TRUE(h.Finish());
    EXPECT_EQ(h.script.FetchedNames().back(), "app.bin.Zzip");
    EXPECT_EQ(h.Read("DownLoad/app.bin"), released);
    EXPECT_EQ(h.Read("app.bin"), "edited meanwhile");
    EXPECT_FALSE(h.Exists("DownLoad/" + patchName));
    bool logged = false;
    for (const std::string& hint : h.view.Hints) {
      logged =
          logged || hint.find("app.bin.Zzip: the installed file changed since it was hashed") !=
                        std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

}  // namespace
}  // namespace pellucid::test
