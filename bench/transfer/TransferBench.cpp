// One package fetched over loopback by pellucidsync-cli and by curl, round after round:
//   transfer_bench http|tcp [SIZE_MIB (1024)] [ROUNDS (5)]
// http: nginx to the CLI in mode 1; tcp: pellucidsync-server to the CLI in mode 2. curl
// always fetches the same package from nginx.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench/transfer/ClientRace.h"

// Prepares a work directory with a random package, its list and the CLI's settings, starts the
// servers the chosen transport needs, and hands both clients to Race. Ports are picked first
// because the list, the settings and the server commands all contain them. The directory is
// removed after a complete race and kept otherwise, so the logs can be read.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace pellucid::bench;
  const std::string transport = argc > 1 ? argv[1] : "";
  // MiB to bytes: 1024 becomes 1,073,741,824. Text that is not a number gives 0, which the check
  // below rejects.
  const std::int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) << 20;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if ((transport != "http" && transport != "tcp") || size <= 0 || rounds <= 0) {
    std::fputs("usage: transfer_bench http|tcp [SIZE_MIB] [ROUNDS]\n", stderr);
    return 2;
  }
  const bool tcp = transport == "tcp";
  const fs::path work = MakeWorkDir();
  const fs::path served = work / "served";
  const std::uint16_t httpPort = FreePort();
  const std::uint16_t tcpPort = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(httpPort) + "/";
  const std::string url = base + "Download/big.bin.Zzip";
  WriteRandomFile(served / "Download" / "big.bin.Zzip", size);
  std::ofstream(served / "Download" / "update.txt", std::ios::binary)
      << ListText("big.bin.Zzip", size, url);
  // Mode 2 takes host and port separated by a blank, mode 1 the base URL.
  WriteClientIni(work / "app", tcp ? 2 : 1, tcp ? "127.0.0.1 " + std::to_string(tcpPort) : base);

  bool ok = false;
  {
    TChild nginx(NginxCommand(work, served, httpPort), work / "nginx.log");
    // Filled only for tcp. Leaving this block stops both servers before the directory they serve
    // is removed.
    std::optional<TChild> server;
    if (tcp) {
      server.emplace(std::vector<std::string>{PELLUCIDSYNC_SERVER, "--root", served.string(),
                                              "--listen", "127.0.0.1:" + std::to_string(tcpPort)},
                     work / "server.log");
    }
    if (WaitForPort(httpPort) && (!tcp || WaitForPort(tcpPort))) {
      // Race empties each output directory before a run, so the two are separate and hold neither
      // the served package nor the settings.
      ok =
          Race({transport,
                {PELLUCIDSYNC_CLI, "--app-dir", (work / "app").string(), "--no", "Sorvantdesk.exe"},
                work / "app" / "DownLoad"},
               {"curl",
                {"curl", "-sS", "-o", (work / "curl" / "big.bin.Zzip").string(), url},
                work / "curl"},
               size, rounds);
    } else {
      std::fprintf(stderr, "a server did not start: see the logs in %s\n", work.c_str());
    }
  }
  if (ok) {
    fs::remove_all(work);
  } else {
    std::fprintf(stderr, "kept %s\n", work.c_str());
  }
  return ok ? 0 : 1;
}
