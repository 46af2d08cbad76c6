// pellucidsync-server refuses to start on a folder it cannot serve, saying why; it takes as
// many connections as the open-file limit allows; SIGHUP checks the folder again without a
// restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/ServerProcess.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

std::string List(int count, const std::string& entries) {
  return "[update]<FileCount>" + std::to_string(count) + "</FileCount>" + entries + "[/update]";
}

std::string Entry(int n, const std::string& name) {
  const std::string i = std::to_string(n);
  return "<FileName" + i + ">" + name + "</FileName" + i + "><Ver" + i + ">1</Ver" + i + "><Size" +
         i + ">1</Size" + i + ">";
}

struct TRefusal {
  const char* Name;
  // Prepares the folder under dir; returns the root to serve.
  fs::path (*Prepare)(const fs::path& dir);
  const char* Says;
};

fs::path WithList(const fs::path& dir, const std::string& list) {
  fs::create_directories(dir / "Download");
  std::ofstream(dir / "Download" / "update.txt", std::ios::binary) << list;
  return dir;
}

const TRefusal kRefusals[] = {
    // --- the folder ---
    {"NoFolder", [](const fs::path& dir) { return dir / "missing"; }, "is not a readable folder"},
    {"AFileNotAFolder",
     [](const fs::path& dir) {
       std::ofstream(dir / "file") << "x";
       return dir / "file";
     },
     "is not a readable folder"},
    {"NoList",
     [](const fs::path& dir) {
       fs::create_directories(dir / "Download");
       return dir;
     },
     "cannot read"},
    // --- the list ---
    {"NoFileCount", [](const fs::path& dir) { return WithList(dir, "[update][/update]"); },
     "update.txt has no file count"},
    {"ACountTheClientRefuses",
     [](const fs::path& dir) {
       return WithList(dir, "[update]<FileCount>1 </FileCount>" + Entry(1, "a.Zzip") + "[/update]");
     },
     "update.txt has no file count"},
    {"ANameWithTheListSeparator",
     [](const fs::path& dir) { return WithList(dir, List(1, Entry(1, "a&b.Zzip"))); },
     "holds '&' or '#'"},
};

TEST(ServerStart, RefusesAFolderItCannotServe) {
  for (const TRefusal& row : kRefusals) {
    SCOPED_TRACE(row.Name);
    QTemporaryDir dir;
    const fs::path root = row.Prepare(dir.path().toStdString());
    QProcess server;
    server.start(PELLUCIDSYNC_SERVER,
                 {"--root", QString::fromStdString(root.string()), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 1);
    const std::string log = server.readAllStandardError().toStdString();
    EXPECT_NE(log.find(row.Says), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z server cannot start: )")))
        << log;
  }
}

// The soft open-file limit is raised to the hard one; the connection cap is what that leaves
// beside the server's own descriptors (64), or less when asked.
TEST(ServerStart, TakesAsManyConnectionsAsTheRaisedOpenFileLimitAllows) {
  rlimit own = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 1024);
  ASSERT_GT(hard, 256u);
  const std::string allowed = std::to_string(hard - 64);
  struct TCase {
    const char* Name;
    QStringList Extra;
    std::string Cap;
  };
  const TCase cases[] = {
      {"AllTheLimitAllows", {}, allowed},
      {"FewerAsked", {"--max-clients", "100"}, "100"},
      {"MoreAskedThanTheLimitAllows", {"--max-clients", "100000"}, allowed},
  };
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  WritePublishedPackage(root / "pub", "a.Zzip", 10);
  for (const TCase& row : cases) {
    SCOPED_TRACE(row.Name);
    QProcess server;
    server.setReadChannel(QProcess::StandardError);
    server.setChildProcessModifier([hard] {
      const rlimit low = {hard / 4, hard};
      ::setrlimit(RLIMIT_NOFILE, &low);
    });
    server.start(PELLUCIDSYNC_SERVER,
                 QStringList{"--root", QString::fromStdString((root / "pub").string()), "--listen",
                             "127.0.0.1:0"}
                     << row.Extra);
    std::string log;
    while (log.find("listening on") == std::string::npos && server.waitForReadyRead(10000)) {
      log += server.readAll().toStdString();
    }
    EXPECT_NE(log.find("(up to " + row.Cap + " clients,"), std::string::npos) << log;
    server.terminate();
    EXPECT_TRUE(server.waitForFinished(10000));
  }
}

// Copied at start-up, before the first client can ask (update.txt and a.Zzip); a listed file
// that is missing is said, and is no reason not to serve the others.
TEST(ServerStart, PreparesTheListedFilesBeforeItListens) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  WritePublishedPackage(root, "a.Zzip", 10);
  WithList(root, List(2, Entry(1, "a.Zzip") + Entry(2, "b.Zzip")));
  QProcess server;
  server.setReadChannel(QProcess::StandardError);
  server.start(PELLUCIDSYNC_SERVER,
               {"--root", QString::fromStdString(root.string()), "--listen", "127.0.0.1:0"});
  std::string log;
  while (log.find("listening on") == std::string::npos && server.waitForReadyRead(10000)) {
    log += server.readAll().toStdString();
  }
  const std::size_t missing =
      log.find("server cannot prepare b.Zzip: cannot open: No such file or directory\n");
  const std::size_t prepared = log.find("server prepared 2 files (");
  EXPECT_NE(missing, std::string::npos) << log;
  EXPECT_LT(missing, prepared) << log;
  EXPECT_LT(prepared, log.find("listening on")) << log;
  server.terminate();
  EXPECT_TRUE(server.waitForFinished(10000));
}

TEST(ServerStart, SighupChecksTheFolderAgain) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  WritePublishedPackage(root / "pub", "a.Zzip", 10);
  TServerChild server(root / "server.log");
  ASSERT_TRUE(server.Start(root / "pub", FreeLoopbackPort())) << server.Log();
  const auto hangUpAndWaitFor = [&](const std::string& piece) {
    ::kill(static_cast<pid_t>(server.Pid()), SIGHUP);
    for (int i = 0; i < 100 && server.Count(piece) == 0; ++i) ::usleep(50000);
    return server.Count(piece) == 1;
  };
  WithList(root / "pub", "[update][/update]");
  EXPECT_TRUE(hangUpAndWaitFor("SIGHUP: the folder cannot be served: update.txt has no file count"))
      << server.Log();
  WritePublishedPackage(root / "pub", "a.Zzip", 10);
  EXPECT_TRUE(hangUpAndWaitFor("SIGHUP: the folder is in order")) << server.Log();
  EXPECT_TRUE(server.Stop());
}

}  // namespace
}  // namespace pellucid::test
