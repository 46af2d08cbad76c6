// Whole update runs over HTTPS against nginx with certificates from a test CA: what only TLS
// can refuse or break. The runs that go the same way over both schemes are in NginxRunTest.
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "tests/http/RunFixture.h"
#include "tests/http/TestPki.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

const fs::path kFixtures = PELLUCIDSYNC_FIXTURE_DIR;

// Three files that differ in kind: a binary with a version resource under the client's program
// name, 300 KiB of random bytes in a subfolder, and a short text whose name has two dots.
void MakeRelease(const TRunFixture& f) {
  fs::create_directories(f.Release() / "sub");
  fs::copy_file(kFixtures / "with_version.dll", f.Release() / "Sorvantdesk.exe");
  WriteFile(f.Release() / "sub" / "data.txt", RandomBytes(300 * 1024, 11));
  WriteFile(f.Release() / "help6.1.chm", "help pages");
}

// The list comes in the clear; the packages sit behind a certificate that must be refused,
// named in their URLs by a host name or by an address.
TEST(TlsRun, RefusedCertificatesWriteNothing) {
  const struct {
    const char* name;
    const char* certificate_name;
    TNginxTls (*certificate)(const TTestPki&);
    const char* host;  // of the package URLs
    const char* reason;
  } kCases[] = {
      {"another host", "other", [](const TTestPki& p) { return p.Issued("other.example"); },
       "localhost", "hostname mismatch"},
      {"expired", "expired", [](const TTestPki& p) { return p.Expired(); }, "localhost",
       "certificate has expired"},
      {"self-signed", "self", [](const TTestPki& p) { return p.SelfSigned(); }, "localhost",
       "self-signed certificate"},
      {"another address", "ip-other",
       [](const TTestPki& p) { return p.IssuedFor("ip-other", "IP:127.0.0.2"); }, "127.0.0.1",
       "IP address mismatch"},
      {"only a host name for an address", "ip-dns",
       [](const TTestPki& p) { return p.IssuedFor("ip-dns", "DNS:localhost"); }, "127.0.0.1",
       "IP address mismatch"},
      {"the address as a host name", "ip-as-dns",
       [](const TTestPki& p) { return p.IssuedFor("ip-as-dns", "DNS:127.0.0.1"); }, "127.0.0.1",
       "IP address mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TRunFixture f(std::string("tls-refused-") + c.certificate_name);
    const TTestPki pki(f.Scratch("pki"));
    MakeRelease(f);
    f.ServeOnly();
    const TNginx secure(f.Served(), f.Scratch("nginx-tls"), "0", c.certificate(pki));
    ASSERT_TRUE(
        f.Publish("https://" + std::string(c.host) + ":" + std::to_string(secure.Port()) + "/"));
    f.InstallClient(kCaFileLine);
    TrustTestCa(f, pki);

    TWholeRun whole(f.AppDir());
    ASSERT_TRUE(whole.Run());
    const std::string expected = std::string("服务器证书验证失败:") + c.host + ": " + c.reason;
    EXPECT_TRUE(whole.Logged(expected));
    bool boxShown = false;
    for (const TMessageBox& box : whole.view.Boxes) {
      boxShown = boxShown || (Utf8(box.Text) == expected && box.Icon == TBoxIcon::Error);
    }
    EXPECT_TRUE(boxShown);
    EXPECT_EQ(WrittenFiles(f.AppDir() / "DownLoad"), std::vector<fs::path>());
    EXPECT_EQ(secure.AccessLog(), "");
  }
}

// A server that falls silent mid-body ends that file by the stall time-out, and a close
// mid-body stops the transfer at once, as in the clear; the part received stays on disk.
TEST(TlsRun, StallOrCloseMidBodyKeepsThePartReceived) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "stall");
    TRunFixture f(close ? "tls-close" : "tls-stall");
    const TTestPki pki(f.Scratch("pki"));
    fs::create_directories(f.Release());
    WriteFile(f.Release() / "data.bin", RandomBytes(1024 * 1024, 3));
    ASSERT_TRUE(f.PublishAndServe("128k", pki.Issued("localhost")));
    f.InstallClient(kCaFileLine);
    TrustTestCa(f, pki);
    const std::string served = ReadFile(f.Served() / "Download" / "data.bin.Zzip");
    const fs::path package = f.AppDir() / "DownLoad" / "data.bin.Zzip";

    TWholeRun whole(f.AppDir());
    // Empty until the first bytes of the package are on disk. It then keeps the moment of the
    // interruption and stops later ticks from acting again.
    std::optional<std::chrono::steady_clock::time_point> acted;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      std::error_code ec;
      // The file does not exist until the download begins. The error_code form reports that
      // without throwing, and the next tick looks again.
      const std::uintmax_t size = fs::file_size(package, ec);
      if (acted || ec || size == 0) return;
      acted = std::chrono::steady_clock::now();
      if (close) {
        whole.run->HandleCloseRequest();
      } else {
        f.Nginx().Pause();
      }
    });
    watch.start(20);
    const bool ended = whole.Run();
    const auto end = std::chrono::steady_clock::now();
    // The server is resumed before the assertions, because a failing ASSERT leaves the test at
    // once and would leave it paused.
    if (!close) f.Nginx().Continue();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(acted);

    const std::string kept = ReadFile(package);
    // The part kept must be neither empty nor whole, and must equal the beginning of the served
    // package byte for byte.
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), served.size());
    EXPECT_EQ(kept, served.substr(0, kept.size()));
    bool lostShown = false;
    for (const TMessageBox& box : whole.view.Boxes) {
      lostShown = lostShown || Utf8(box.Text) == "连接断开……";
    }
    // The lost-connection box belongs to the stall alone: a user who closes the window gets none.
    EXPECT_EQ(lostShown, !close);
    if (close) {
      // Two seconds, counted from the close request, is the limit for stopping at once.
      EXPECT_LT(end - *acted, std::chrono::seconds(2));
    } else {
      EXPECT_TRUE(whole.Logged("下载文件data.bin.Zzip失败！ (timed out: no body data"));
    }
  }
}

// Here the list itself comes over HTTPS and the client is installed without the CA line, so even a
// valid certificate for localhost has an unknown issuer.
TEST(TlsRun, ListFetchTrustsOnlyTheSystemStoreAndTheCaFile) {
  TRunFixture f("tls-list");
  const TTestPki pki(f.Scratch("pki"));
  MakeRelease(f);
  ASSERT_TRUE(f.PublishAndServe("0", pki.Issued("localhost")));
  f.InstallClient();

  TWholeRun whole(f.AppDir());
  // Run reports that the run came to its end, not that the update succeeded, so it is true here as
  // well.
  ASSERT_TRUE(whole.Run());
  ASSERT_FALSE(whole.view.Boxes.empty());
  EXPECT_EQ(Utf8(whole.view.Boxes.front().Caption), "获得升级文件列表");
  EXPECT_EQ(whole.view.Boxes.front().Icon, TBoxIcon::Error);
  EXPECT_EQ(f.Nginx().AccessLog(), "");
}

// Only the written list is examined, so the host in the address need not exist. "/Download/" must
// follow the given base directly.
TEST(Publish, TakesAnHttpsBaseUrl) {
  TRunFixture f("publish-https");
  MakeRelease(f);
  ASSERT_TRUE(f.Publish("https://updates.example/client"));
  const std::string list = ReadFile(f.Served() / "Download" / "update.txt");
  EXPECT_NE(list.find("<Url1>https://updates.example/client/Download/"), std::string::npos) << list;
}

}  // namespace
}  // namespace pellucid::test
