// Whole update runs through a private tinyproxy: plain requests in absolute form, TLS through
// CONNECT, the no_proxy bypass and Basic proxy credentials.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/http/RunFixture.h"
#include "tests/http/TestPki.h"
#include "tests/http/Tinyproxy.h"
#include "tests/toolkit/ScopedVariable.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

const fs::path kFixtures = PELLUCIDSYNC_FIXTURE_DIR;

// Sets proxy variables for one test, the others unset, and puts the old values back.
class TScopedEnvironment {
 public:
  explicit TScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> values) {
    std::map<std::string, std::optional<std::string>> wanted;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      wanted[name] = std::nullopt;
    }
    for (const auto& [name, value] : values) wanted[name] = value;
    for (const auto& [name, value] : wanted) variables_.emplace_back(name, value);
  }

 private:
  std::deque<TScopedVariable> variables_;
};

const char* const kPackages[] = {"Sorvantdesk.exe.Zzip", "sub/data.txt.Zzip", "help6.1.chm.Zzip"};

void MakeRelease(const TRunFixture& f) {
  fs::create_directories(f.Release() / "sub");
  fs::copy_file(kFixtures / "with_version.dll", f.Release() / "Sorvantdesk.exe");
  WriteFile(f.Release() / "sub" / "data.txt", RandomBytes(200 * 1024, 5));
  WriteFile(f.Release() / "help6.1.chm", "help pages");
}

void ExpectUpdated(const TRunFixture& f, const TWholeRun& whole) {
  for (const TMessageBox& box : whole.view.Boxes) {
    EXPECT_NE(box.Icon, TBoxIcon::Error) << Utf8(box.Text);
  }
  EXPECT_TRUE(whole.run->Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(ReadFile(f.AppDir() / "DownLoad" / "Sorvantdesk.exe"),
            ReadFile(f.Release() / "Sorvantdesk.exe"));
  EXPECT_EQ(ReadFile(f.AppDir() / "DownLoad" / "sub" / "data.txt"),
            ReadFile(f.Release() / "sub" / "data.txt"));
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The proxy's log shows the list and every package. Plain requests name their URLs; a tunnel
// hides the paths, so the list and a HEAD and a GET per package each come through a CONNECT
// of their own, and nginx saw them all.
void ExpectCarriedByTheProxy(TRunFixture& f, const TTinyproxy& proxy, bool tls) {
  const std::string requests = proxy.Requests();
  if (tls) {
    const std::string connect = "CONNECT localhost:" + std::to_string(f.Nginx().Port());
    EXPECT_GE(Count(requests, connect), 1 + 2 * std::size(kPackages)) << requests;
    EXPECT_EQ(Count(requests, "\n"), Count(requests, connect)) << requests;
    const std::string log = f.Nginx().AccessLog();
    EXPECT_NE(log.find("GET /Download/update.txt"), std::string::npos) << log;
    for (const char* package : kPackages) {
      EXPECT_NE(log.find(std::string("GET /Download/") + package), std::string::npos) << log;
    }
    return;
  }
  const std::string base = f.Nginx().BaseUrl();
  EXPECT_NE(requests.find("GET " + base + "Download/update.txt HTTP/1.1"), std::string::npos)
      << requests;
  for (const char* package : kPackages) {
    EXPECT_NE(requests.find("HEAD " + base + "Download/" + package + " HTTP/1.1"),
              std::string::npos)
        << package << "\n"
        << requests;
    EXPECT_NE(requests.find("GET " + base + "Download/" + package + " HTTP/1.1"), std::string::npos)
        << package << "\n"
        << requests;
  }
}

TEST(ProxyRun, PlainRunGoesThroughTheProxyInAbsoluteForm) {
  TRunFixture f("proxy-http");
  MakeRelease(f);
  ASSERT_TRUE(f.PublishAndServe());
  const TTinyproxy proxy(f.Scratch("proxy"));
  const TScopedEnvironment environment({{"http_proxy", proxy.Url()}});
  f.InstallClient();
  fs::copy_file(kFixtures / "no_version.dll", f.AppDir() / "Sorvantdesk.exe");

  TWholeRun whole(f.AppDir());
  ASSERT_TRUE(whole.Run());
  ExpectUpdated(f, whole);
  ExpectCarriedByTheProxy(f, proxy, false);
}

TEST(ProxyRun, TlsRunTunnelsThroughTheConfiguredProxy) {
  TRunFixture f("proxy-https");
  const TTestPki pki(f.Scratch("pki"));
  MakeRelease(f);
  ASSERT_TRUE(f.PublishAndServe("0", pki.Issued("localhost")));
  const TTinyproxy proxy(f.Scratch("proxy"));
  // Client.ini's proxy wins over the variables.
  const TScopedEnvironment environment({{"https_proxy", "http://127.0.0.1:1"}});
  fs::copy_file(pki.CaCertificate(), f.AppDir() / "ca.pem");
  f.InstallClient("CAFile=ca.pem\r\nProxy=" + proxy.Url() + "\r\n");
  fs::copy_file(kFixtures / "no_version.dll", f.AppDir() / "Sorvantdesk.exe");

  TWholeRun whole(f.AppDir());
  ASSERT_TRUE(whole.Run());
  ExpectUpdated(f, whole);
  ExpectCarriedByTheProxy(f, proxy, true);
}

TEST(ProxyRun, NoProxyBypassesTheProxy) {
  TRunFixture f("proxy-bypass");
  MakeRelease(f);
  ASSERT_TRUE(f.PublishAndServe());
  const TTinyproxy proxy(f.Scratch("proxy"));
  const TScopedEnvironment environment({{"http_proxy", proxy.Url()},
                                        {"all_proxy", proxy.Url()},
                                        {"NO_PROXY", "localhost,127.0.0.0/8"}});
  f.InstallClient();
  fs::copy_file(kFixtures / "no_version.dll", f.AppDir() / "Sorvantdesk.exe");

  TWholeRun whole(f.AppDir());
  ASSERT_TRUE(whole.Run());
  ExpectUpdated(f, whole);
  EXPECT_EQ(proxy.Requests(), "");
}

TEST(ProxyRun, ProxyCredentialsComeFromTheProxyUrl) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TRunFixture f(tls ? "proxy-auth-https" : "proxy-auth-http");
    const TTestPki pki(f.Scratch("pki"));
    MakeRelease(f);
    ASSERT_TRUE(
        f.PublishAndServe("0", tls ? std::optional(pki.Issued("localhost")) : std::nullopt));
    const TTinyproxy proxy(f.Scratch("proxy"), "trader s3cret");
    fs::copy_file(pki.CaCertificate(), f.AppDir() / "ca.pem");
    f.InstallClient("CAFile=ca.pem\r\nProxy=http://trader:s3cret@127.0.0.1:" +
                    std::to_string(proxy.Port()) + "\r\n");
    fs::copy_file(kFixtures / "no_version.dll", f.AppDir() / "Sorvantdesk.exe");

    TWholeRun whole(f.AppDir());
    ASSERT_TRUE(whole.Run());
    ExpectUpdated(f, whole);
    ExpectCarriedByTheProxy(f, proxy, tls);
  }
}

// The list comes straight from 127.0.0.1; the packages, named by localhost, go through a
// proxy that wants credentials the configuration does not give.
TEST(ProxyRun, ProxyWithoutCredentialsRefusesEveryPackageClearly) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TRunFixture f(tls ? "proxy-noauth-https" : "proxy-noauth-http");
    const TTestPki pki(f.Scratch("pki"));
    MakeRelease(f);
    f.ServeOnly();
    std::optional<TNginx> secure;
    if (tls) secure.emplace(f.Served(), f.Scratch("nginx-tls"), "0", pki.Issued("localhost"));
    ASSERT_TRUE(f.Publish(tls ? secure->BaseUrl()
                              : "http://localhost:" + std::to_string(f.Nginx().Port()) + "/"));
    const TTinyproxy proxy(f.Scratch("proxy"), "trader s3cret");
    const TScopedEnvironment environment({{"no_proxy", "127.0.0.1"}});
    fs::copy_file(pki.CaCertificate(), f.AppDir() / "ca.pem");
    f.InstallClient("CAFile=ca.pem\r\nProxy=" + proxy.Url() + "\r\n");
    fs::copy_file(kFixtures / "no_version.dll", f.AppDir() / "Sorvantdesk.exe");

    TWholeRun whole(f.AppDir());
    ASSERT_TRUE(whole.Run());
    const std::string expected = "代理服务器拒绝了请求:127.0.0.1:" + std::to_string(proxy.Port()) +
                                 ": " +
                                 (tls ? "CONNECT localhost:" + std::to_string(secure->Port()) +
                                            ": HTTP/1.0 407 Proxy Authentication Required"
                                      : "407 Proxy Authentication Required");
    EXPECT_TRUE(whole.Logged(expected)) << expected;
    std::size_t refusals = 0;
    for (const TMessageBox& box : whole.view.Boxes) {
      if (Utf8(box.Text) == expected && box.Icon == TBoxIcon::Error) ++refusals;
    }
    EXPECT_EQ(refusals, std::size(kPackages));
    EXPECT_EQ(f.Nginx().AccessLog().find(".Zzip"), std::string::npos);
    EXPECT_EQ(WrittenFiles(f.AppDir() / "DownLoad"), std::vector<fs::path>());
  }
}

TEST(ProxyRun, ListFetchWithoutProxyCredentialsEndsTheRun) {
  TRunFixture f("proxy-list-noauth");
  MakeRelease(f);
  ASSERT_TRUE(f.PublishAndServe());
  const TTinyproxy proxy(f.Scratch("proxy"), "trader s3cret");
  f.InstallClient("Proxy=" + proxy.Url() + "\r\n");

  TWholeRun whole(f.AppDir());
  ASSERT_TRUE(whole.Run());
  ASSERT_FALSE(whole.view.Boxes.empty());
  EXPECT_EQ(Utf8(whole.view.Boxes.front().Caption), "获得升级文件列表");
  EXPECT_NE(Utf8(whole.view.Boxes.front().Text).find("roxy"), std::string::npos)
      << Utf8(whole.view.Boxes.front().Text);
  EXPECT_EQ(f.Nginx().AccessLog(), "");
}

}  // namespace
}  // namespace pellucid::test
