// Runs the built pellucidsync-cli in temporary program directories.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "protocol/Packet.h"
#include "server/UpdateServer.h"
#include "terminal/ProgressLine.h"
#include "tests/support/RecordingView.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

struct CliResult {
  int exitCode = -1;
  bool finished = false;
  std::string out;  // stdout and stderr
};

class CliFixture : public ::testing::Test {
 protected:
  fs::path Dir() const { return dir_.path().toStdString(); }

  void WriteClientIni(const std::string& utf8) const {
    const std::string bytes = Gbk(utf8);
    std::ofstream(Dir() / "Client.ini", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  void Start(const QStringList& args) {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.start(QStringLiteral(PELLUCIDSYNC_CLI), args);
    ASSERT_TRUE(process_.waitForStarted(10000));
  }
  CliResult Finish(int timeoutMs = 20000) {
    CliResult result;
    result.finished = process_.waitForFinished(timeoutMs);
    if (!result.finished) {
      process_.kill();
      process_.waitForFinished(5000);
    }
    output_ += process_.readAll().toStdString();
    result.out = output_;
    result.exitCode = process_.exitCode();
    return result;
  }
  CliResult Run(const QStringList& args) {
    Start(args);
    return Finish();
  }
  // Waits until the output holds text; false after timeoutMs.
  bool WaitForOutput(const std::string& text, int timeoutMs = 15000) {
    QElapsedTimer clock;
    clock.start();
    while (output_.find(text) == std::string::npos && clock.elapsed() < timeoutMs) {
      process_.waitForReadyRead(100);
      output_ += process_.readAll().toStdString();
    }
    return output_.find(text) != std::string::npos;
  }
  QStringList AppDirArgs() const { return {"--app-dir", dir_.path()}; }

  QTemporaryDir dir_;
  QProcess process_;
  std::string output_;
};

TEST_F(CliFixture, WithoutTheClientArgumentItRefuses) {
  const CliResult r = Run(AppDirArgs());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("[升级提示] 自动升级程序必须从客户端菜单中启动！"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(Dir() / "DownLoad"));
}

TEST_F(CliFixture, MissingConfigurationStartsNoRun) {
  // A directory in its place: the language start-up cannot create the file either.
  fs::create_directory(Dir() / "Client.ini");
  const CliResult r = Run(AppDirArgs() << "Sorvantdesk.exe");
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("[操作提示] 配置文件不存在！"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No update run was started."), std::string::npos) << r.out;
  // The window would not have been shown, and no stage ran.
  EXPECT_EQ(r.out.find("title:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("lblHint1"), std::string::npos) << r.out;
}

TEST_F(CliFixture, UsageErrorsExitWithTwo) {
  const QStringList cases[] = {
      {"--bogus", "Sorvantdesk.exe"},         {"Sorvantdesk.exe", "--app-dir"},
      {"--app-dir=", "Sorvantdesk.exe"},      {"--yes", "--no", "Sorvantdesk.exe"},
      {"--no", "--force", "Sorvantdesk.exe"},
  };
  for (const QStringList& args : cases) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const CliResult r = Run(args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find("Usage: pellucidsync-cli"), std::string::npos) << r.out;
    output_.clear();
  }
  EXPECT_FALSE(fs::exists(Dir() / "DownLoad"));
}

TEST_F(CliFixture, HelpPrintsTheUsage) {
  const CliResult r = Run({"--help"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("--app-dir DIR"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--yes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--force"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 nothing to do"), std::string::npos) << r.out;
}

TEST_F(CliFixture, UnknownTransportModeStopsInsteadOfWaiting) {
  WriteClientIni("[在线升级]\r\nDownLoadType=7\r\n");
  const CliResult r = Run(AppDirArgs() << "Sorvantdesk.exe");
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("title: 在线升级-V"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("columns: 文件名 | 大小 | 版本"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nothing can move the update on any more"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_directory(Dir() / "DownLoad"));
}

TEST_F(CliFixture, InterruptCancelsLikeTheCancelButton) {
  // A server that accepts and never answers keeps the TCP run waiting for its list.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  WriteClientIni("[在线升级]\r\nDownLoadType=2\r\nURL=127.0.0.1 " +
                 std::to_string(server.serverPort()) + "\r\n");
  Start(AppDirArgs() << "Sorvantdesk.exe");
  // The list request shows that the channel is open.
  ASSERT_TRUE(server.waitForNewConnection(15000)) << output_;
  QTcpSocket* peer = server.nextPendingConnection();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->bytesAvailable() > 0 || peer->waitForReadyRead(15000)) << output_;
  ASSERT_EQ(::kill(static_cast<pid_t>(process_.processId()), SIGINT), 0);
  const CliResult r = Finish();
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.exitCode, 4);
  // The question of a close the program requests is answered Yes.
  EXPECT_NE(r.out.find("[操作提示] 升级尚未全部完成，确实要退出吗？ -> Yes"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Nothing can move"), std::string::npos) << r.out;
}

// Ctrl-C during the wait for a server that turned the run away ends the wait at once.
TEST_F(CliFixture, InterruptEndsTheWaitForABusyServer) {
  QTemporaryDir served;
  const fs::path download = fs::path(served.path().toStdString()) / "Download";
  fs::create_directories(download);
  std::ofstream(download / "update.txt", std::ios::binary)
      << "[update]<FileCount>1</FileCount><FileName1>a.txt.Zzip</FileName1><Ver1></Ver1>"
         "<Size1>10</Size1><Url1>http://127.0.0.1/Download/a.txt.Zzip</Url1>[/update]";
  server::TServerOptions options;
  options.Root = download.parent_path();
  options.MaxPerAddress = 1;
  options.RetryAfterSeconds = 60;
  server::TUpdateServer server(options);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  // Another client from the address holds its one place.
  QTcpSocket holder;
  holder.connectToHost(QHostAddress::LocalHost, server.ServerPort());
  ASSERT_TRUE(holder.waitForConnected(5000));
  const std::string request =
      EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList"));
  holder.write(request.data(), static_cast<qint64>(request.size()));
  ASSERT_TRUE(holder.waitForReadyRead(5000));

  WriteClientIni("[在线升级]\r\nDownLoadType=2\r\nURL=127.0.0.1 " +
                 std::to_string(server.ServerPort()) + "\r\n");
  Start(AppDirArgs() << "Sorvantdesk.exe");
  ASSERT_TRUE(WaitForOutput("wait: 服务器繁忙,60秒后重试(第1次,共3次)\n")) << output_;
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(::kill(static_cast<pid_t>(process_.processId()), SIGINT), 0);
  const CliResult r = Finish();
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_LT(clock.elapsed(), 10000);
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_NE(r.out.find("log: 服务器繁忙,60秒后重试(第1次,共3次) (server busy: too many "
                       "connections from this address)"),
            std::string::npos)
      << r.out;
}

// A published sample release served over TCP, and an installation that points at it.
class TcpSample {
 public:
  // extraFile (UTF-8, relative) is released too, with the same data as data.bin.
  explicit TcpSample(const std::string& extraIni = {}, const std::string& extraFile = {})
      : root_(work_.path().toStdString()) {
    fs::create_directories(root_ / "release");
    fs::create_directories(root_ / "app");
    std::mt19937 random(7);
    data_.resize(300 * 1024);
    for (char& c : data_) c = static_cast<char>(random());
    std::ofstream(root_ / "release" / "data.bin", std::ios::binary)
        .write(data_.data(), static_cast<std::streamsize>(data_.size()));
    if (!extraFile.empty()) {
      fs::create_directories((root_ / "release" / extraFile).parent_path());
      std::ofstream(root_ / "release" / extraFile, std::ios::binary)
          .write(data_.data(), static_cast<std::streamsize>(data_.size()));
    }
    std::ofstream(root_ / "release" / "readme.txt") << "hello\n";
    QProcess publish;
    publish.start(
        QStringLiteral(PELLUCIDSYNC_PUBLISH),
        {work_.filePath("release"), work_.filePath("pub"), "--base-url", "http://127.0.0.1/"});
    published_ = publish.waitForFinished(20000) && publish.exitCode() == 0;

    server_ = std::make_unique<server::TUpdateServer>(server::TServerOptions{root_ / "pub"});
    listening_ = server_->Listen("127.0.0.1", 0);
    const std::string ini = Gbk("[在线升级]\r\nDownLoadType=2\r\nURL=127.0.0.1 ") +
                            std::to_string(server_->ServerPort()) + "\r\n" + extraIni;
    std::ofstream(root_ / "app" / "Client.ini", std::ios::binary) << ini;
    std::ofstream(root_ / "app" / "Upgrade.exe") << "#!/bin/sh\necho \"$@\" > upgraded.txt\n";
    fs::permissions(root_ / "app" / "Upgrade.exe", fs::perms::owner_all);
  }

  bool Ready() const { return published_ && listening_; }
  fs::path AppDir() const { return root_ / "app"; }
  const std::string& Data() const { return data_; }

  // Runs the CLI to its end; the server lives in this process, so its events keep going.
  CliResult RunCli(const QStringList& flags) {
    QProcess cli;
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.setStandardInputFile(QProcess::nullDevice());
    cli.start(QStringLiteral(PELLUCIDSYNC_CLI),
              QStringList{"--app-dir", work_.filePath("app")} << flags << "Sorvantdesk.exe");
    CliResult result;
    if (!cli.waitForStarted(10000)) return result;
    result.finished = RunEventsUntil([&] { return cli.state() == QProcess::NotRunning; }, 30000);
    result.out = cli.readAll().toStdString();
    result.exitCode = cli.exitCode();
    return result;
  }

  // Runs the CLI to its end on a pseudo-terminal of `columns` columns; out is all it drew.
  // answer is typed at the first prompt.
  CliResult RunCliOnTerminal(const QStringList& flags, int columns,
                             const std::string& answer = {}) {
    CliResult result;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    const QStringList args = QStringList{"--app-dir", work_.filePath("app")} << flags
                                                                             << "Sorvantdesk.exe";
    std::vector<std::string> argStrings{PELLUCIDSYNC_CLI};
    for (const QString& arg : args) argStrings.push_back(arg.toStdString());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid < 0) return result;
    if (pid == 0) {
      execv(PELLUCIDSYNC_CLI, argv.data());
      _exit(127);
    }
    // The server lives in this process: its events run while the terminal is read.
    bool open = true;
    bool answered = false;
    result.finished = RunEventsUntil(
        [&] {
          pollfd ready{terminal, POLLIN, 0};
          while (open && ::poll(&ready, 1, 10) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(terminal, chunk, sizeof chunk);
            if (n <= 0) {
              open = false;  // EIO once the program and its terminal are gone
              break;
            }
            result.out.append(chunk, static_cast<std::size_t>(n));
          }
          if (!answer.empty() && !answered &&
              result.out.find("n = Cancel) ") != std::string::npos) {
            answered = true;
            EXPECT_EQ(::write(terminal, answer.data(), answer.size()),
                      static_cast<ssize_t>(answer.size()));
          }
          return !open;
        },
        30000);
    ::close(terminal);
    int status = 0;
    if (!result.finished) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

 private:
  QTemporaryDir work_;
  fs::path root_;
  std::string data_;
  bool published_ = false;
  bool listening_ = false;
  std::unique_ptr<server::TUpdateServer> server_;
};

// A whole TCP run against the update server: the hand-over is answered from the flag.
TEST(CliTcpRun, HandsOverWithYesAndStopsWithNo) {
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "--yes" : "--no");
    TcpSample sample;
    ASSERT_TRUE(sample.Ready());
    const CliResult r = sample.RunCli({yes ? "--yes" : "--no"});
    ASSERT_TRUE(r.finished) << r.out;
    const std::string& out = r.out;

    EXPECT_NE(out.find("row: data.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("log: 解压完毕！"), std::string::npos) << out;
    // Without a terminal the percentage is printed about every tenth of the way.
    std::size_t percentLines = 0;
    for (std::size_t at = out.find("progress:"); at != std::string::npos;
         at = out.find("progress:", at + 1)) {
      ++percentLines;
    }
    EXPECT_LE(percentLines, 24u) << out;
    EXPECT_EQ(fs::file_size(sample.AppDir() / "DownLoad" / "data.bin"), sample.Data().size());
    // The run log keeps what was shown once the program has ended.
    std::ifstream logFile(sample.AppDir() / "DownLoad" / "pellucidsync.log", std::ios::binary);
    const std::string runLog{std::istreambuf_iterator<char>(logFile), {}};
    EXPECT_NE(runLog.find(" log: 解压完毕！\n"), std::string::npos) << runLog;
    EXPECT_NE(runLog.find(yes ? " answer: OK\n" : " answer: Cancel\n"), std::string::npos)
        << runLog;
    EXPECT_NE(runLog.find(" stage: 1 -> 2\n"), std::string::npos) << runLog;
    EXPECT_NE(runLog.find(" transfer: data.bin.Zzip, "), std::string::npos) << runLog;
    EXPECT_NE(runLog.find(" bytes in "), std::string::npos) << runLog;
    EXPECT_NE(runLog.find(" ms, complete\n"), std::string::npos) << runLog;

    const fs::path marker = sample.AppDir() / "upgraded.txt";
    if (yes) {
      EXPECT_EQ(r.exitCode, 0) << out;
      EXPECT_NE(out.find("-> OK"), std::string::npos) << out;
      EXPECT_TRUE(RunEventsUntil([&] { return fs::exists(marker); }, 10000));
    } else {
      EXPECT_EQ(r.exitCode, 4) << out;
      EXPECT_NE(out.find("-> Cancel"), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

// With the client set to English and the English library beside the program, every text the
// run prints is English.
TEST(CliTcpRun, SpeaksEnglishWithTheEnglishLibrary) {
  TcpSample sample("[Language]\r\nLType=1033\r\n");
  ASSERT_TRUE(sample.Ready());
  fs::create_directories(sample.AppDir() / "locales");
  fs::copy_file(PELLUCIDSYNC_LANG1033, sample.AppDir() / "locales" / "VQZRes1033.dll");

  const CliResult r = sample.RunCli({"--yes"});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("title: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("row: data.bin"), std::string::npos) << r.out;
  const auto foreign = std::find_if(r.out.begin(), r.out.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  EXPECT_EQ(foreign, r.out.end()) << "non-English text at: "
                                  << r.out.substr(static_cast<std::size_t>(
                                         std::max<std::ptrdiff_t>(0, foreign - r.out.begin() - 80)))
                                  << "\n--- whole output ---\n"
                                  << r.out;
}

// Answered at the prompt, the hand-over question is not printed a second time; the run log
// keeps it with its answer.
TEST(CliTcpRun, PrintsOnlyTheAnswerAfterTheTerminalPrompt) {
  TcpSample sample;
  ASSERT_TRUE(sample.Ready());
  const CliResult r = sample.RunCliOnTerminal({}, 80, "y\n");
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::size_t prompts = 0;
  for (std::size_t at = r.out.find("n = Cancel) "); at != std::string::npos;
       at = r.out.find("n = Cancel) ", at + 1)) {
    ++prompts;
  }
  EXPECT_EQ(prompts, 1u) << r.out;
  // The terminal echoes the typed line; the answer stands on the next one, alone.
  EXPECT_NE(r.out.find("n = Cancel) y\r\n-> OK\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" -> OK"), std::string::npos) << r.out;
  std::ifstream logFile(sample.AppDir() / "DownLoad" / "pellucidsync.log", std::ios::binary);
  const std::string runLog{std::istreambuf_iterator<char>(logFile), {}};
  const std::size_t box = runLog.find(" box: ");
  ASSERT_NE(box, std::string::npos) << runLog;
  EXPECT_NE(runLog.find(" answer: OK\n", box), std::string::npos) << runLog;
}

// On a terminal the progress is one line drawn again in place, never wider than the terminal.
TEST(CliTcpRun, ProgressLineFitsAnEightyColumnTerminal) {
  // As long as the list's 255-character URL allows once the name is percent-encoded.
  const std::string longName = "行情/深圳证券交易所沪深两市股票历史行情数据.dat";
  TcpSample sample({}, longName);
  ASSERT_TRUE(sample.Ready());
  const CliResult r = sample.RunCliOnTerminal({"--yes"}, 80);
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;

  std::string shown;  // what the terminal shows, erase-to-end-of-line sequences dropped
  for (std::size_t at = 0; at < r.out.size(); ++at) {
    if (r.out.compare(at, 3, "\x1b[K") == 0) {
      at += 2;
    } else {
      shown += r.out[at];
    }
  }
  // Every drawing starts with a lone CR (a line end on a terminal is CR LF).
  std::size_t redraws = 0;
  for (std::size_t at = 0; at + 1 < shown.size(); ++at) {
    if (shown[at] != '\r' || shown[at + 1] == '\n') continue;
    ++redraws;
    const std::size_t end = shown.find_first_of("\r\n", at + 1);
    const std::string line = shown.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    EXPECT_LT(DisplayWidth(line), 80) << line;
  }
  EXPECT_GT(redraws, 2u) << r.out;
  EXPECT_NE(shown.find("..."), std::string::npos) << "the long name is elided";
}

}  // namespace
}  // namespace pellucid::test
