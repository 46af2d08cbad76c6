// Several packages in flight on the scripted transport: how many the run keeps out at once
// (the list's tag, Client.ini's key, what the transport carries), and a busy server, a failed
// package and the whole download's display among them.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "patch/Patch.h"
#include "protocol/PatchTags.h"
#include "sign/Sha256.h"
#include "tests/engine/RunHarness.h"
#include "tests/support/Noise.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

constexpr int kPackages = 6;
constexpr TBusyPolicy kQuick{.SecondMs = 2};

std::string Name(int i) { return "file" + std::to_string(i) + ".txt.Zzip"; }

void ServeAll(TRunHarness& h, TFakeEnd end = TFakeEnd::Complete) {
  for (int i = 0; i < kPackages; ++i) {
    h.Served(Name(i), {.End = end, .Bytes = DeflateBytes("file " + std::to_string(i))});
  }
  h.Write("Upgrade.exe", "#!/bin/sh\n");
  std::filesystem::permissions(h.Path("Upgrade.exe"), std::filesystem::perms::owner_all);
}

std::size_t PackageCalls(const TFakeScript& script) {
  return script.Count(TFakeCall::TKind::FetchPackage);
}

TEST(InFlight, HowManyAreKeptOutAtOnce) {
  const struct {
    const char* name;
    int transportCarries;
    std::string tags;
    std::size_t outAtOnce;
  } cases[] = {
      {"the list's tag", 16, "<Connections>4</Connections>", 4},
      {"no tag", 16, "", 1},
      {"a transport of one at a time", 1, "<Connections>4</Connections>", 1},
      {"fewer than the tag", 2, "<Connections>4</Connections>", 2},
      {"an unreadable tag", 16, "<Connections>40</Connections>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRunHarness h(TRunHarness::TDrive::Scripted);
    ServeAll(h, TFakeEnd::Stalled);
    h.script.MostInFlight = c.transportCarries;
    h.ListTags = c.tags;
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(RunEventsUntil([&] { return PackageCalls(h.script) >= c.outAtOnce; }));
    // Nothing more goes out while those are under way.
    RunEventsUntil([] { return false; }, 50);
    EXPECT_EQ(PackageCalls(h.script), c.outAtOnce);
    for (const TFakeCall& call : h.script.Calls) {
      if (call.Kind == TFakeCall::TKind::FetchPackage) {
        EXPECT_EQ(call.Fetch.OneRequest, c.outAtOnce > 1);
      }
    }
    // Each one released lets the next go out, until every package is in.
    while (!h.run.Ended() && !h.view.Closed) {
      h.script.Release();
      RunEventsUntil([&] { return h.run.Ended() || h.view.Closed; }, 20);
    }
    EXPECT_EQ(PackageCalls(h.script), static_cast<std::size_t>(kPackages));
    EXPECT_EQ(h.run.Outcome().End, TRunEnd::UpgraderStarted);
  }
}

TEST(InFlight, ClientIniOverridesTheListEitherWay) {
  for (const auto& [key, tags, outAtOnce] :
       {std::tuple{"Connections=3", "", std::size_t{3}},
        std::tuple{"Connections=1", "<Connections>4</Connections>", std::size_t{1}}}) {
    SCOPED_TRACE(key);
    TRunHarness h(TRunHarness::TDrive::Scripted);
    ServeAll(h, TFakeEnd::Stalled);
    h.script.MostInFlight = 16;
    h.ListTags = tags;
    h.IniLines = std::string(key) + "\r\n";
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(RunEventsUntil([&] { return PackageCalls(h.script) >= outAtOnce; }));
    RunEventsUntil([] { return false; }, 50);
    EXPECT_EQ(PackageCalls(h.script), outAtOnce);
  }
}

TEST(InFlight, ABusyServerAndAFailedPackageAmongThemStopNoOther) {
  TRunHarness h(TRunHarness::TDrive::Scripted, kQuick);
  ServeAll(h);
  h.script.Packages[Name(1)].Busy = 2;
  h.script.Packages[Name(3)].End = TFakeEnd::Refused;
  h.script.MostInFlight = 16;
  h.ListTags = "<Connections>4</Connections>";
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Finish());
  for (int i = 0; i < kPackages; ++i) {
    SCOPED_TRACE(Name(i));
    EXPECT_EQ(h.Read("DownLoad/file" + std::to_string(i) + ".txt"),
              i == 3 ? "" : "file " + std::to_string(i));
  }
  // The busy one was asked again after each wait; every other once.
  std::vector<std::string> names = h.script.FetchedNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), Name(1)), 3);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kPackages + 2));
  EXPECT_FALSE(h.view.Waiting.empty());
  // The display counted every file of the download, the failed one too.
  ASSERT_FALSE(h.view.FilesDone.empty());
  EXPECT_EQ(h.view.FilesDone.front(), std::make_pair(0, kPackages));
  EXPECT_EQ(h.view.FilesDone.back(), std::make_pair(kPackages, kPackages));
  EXPECT_EQ(h.view.Captions[TControl::lblPosition], "100%");
}

// Patches among several in flight: one applies, one that gives another file falls back to its
// package, while the plain packages beside them arrive as ever.
TEST(InFlight, PatchesApplyOrFallBackAmongTheOthers) {
  TRunHarness h(TRunHarness::TDrive::Scripted);
  h.script.MostInFlight = 16;
  const auto entry = [](int n, const std::string& name, const std::string& package,
                        const std::string& released, const std::string& patches) {
    const std::string i = std::to_string(n);
    return "<FileName" + i + ">" + name + "</FileName" + i + "><Ver" + i + "></Ver" + i + "><Size" +
           i + ">" + std::to_string(package.size()) + "</Size" + i + "><Url" + i +
           ">http://updates.test/Download/" + name + "</Url" + i + "><FileHash" + i + ">" +
           Sha256Hex(released) + "</FileHash" + i + ">" +
           (patches.empty() ? "" : "<Patches" + i + ">" + patches + "</Patches" + i + ">") + "\r\n";
  };
  std::string list = "[update]\r\n<FileCount>5</FileCount>\r\n<Connections>4</Connections>\r\n";
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "app" + std::to_string(i) + ".bin";
    const std::string old = Noise(20000) + std::to_string(i);
    std::string released = old;
    released[100] ^= 1;
    const std::string package = DeflateBytes(released);
    h.script.Packages[name + ".Zzip"] = {.Bytes = package};
    std::string patches;
    if (i < 2) {
      h.Write(name, old);
      // The second patch makes another file than the listed one.
      const std::string patch = MakePatch(old, i == 0 ? released : released + "!");
      const std::string patchName = PatchFileName(name + ".Zzip", Sha256Hex(old));
      h.script.Packages[patchName] = {.Bytes = patch};
      patches = PatchesTagText({{Sha256Hex(old), patch.size(), Sha256Hex(patch),
                                 "http://updates.test/Download/" + patchName}});
    }
    list += entry(i + 1, name + ".Zzip", package, released, patches);
    expected.push_back(released);
  }
  h.Write("Upgrade.exe", "#!/bin/sh\n");
  std::filesystem::permissions(h.Path("Upgrade.exe"), std::filesystem::perms::owner_all);
  ASSERT_TRUE(h.Start());
  h.script.List.Text = list + "[/update]\r\n";
  ASSERT_TRUE(h.Finish());
  EXPECT_EQ(h.run.Outcome().End, TRunEnd::UpgraderStarted) << h.run.Outcome().Cause.Text();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.Read("DownLoad/app" + std::to_string(i) + ".bin"),
              expected[static_cast<std::size_t>(i)]);
  }
  const std::vector<std::string> fetched = h.script.FetchedNames();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "app0.bin.Zzip"), 0);
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "app1.bin.Zzip"), 1);
  bool fellBack = false;
  for (const std::string& hint : h.view.Hints) {
    fellBack = fellBack ||
               hint.starts_with("app1.bin.Zzip: the patched file's hash differs from the list's");
  }
  EXPECT_TRUE(fellBack);
}

}  // namespace
}  // namespace pellucid::test
