// --help, --version and unknown options of the four programs, run without a display.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <string>

namespace pellucid::test {
namespace {

struct Program {
  const char* name;
  const char* path;
};

const Program kPrograms[] = {
    {"pellucidsync", PELLUCIDSYNC_WINDOW},
    {"pellucidsync-cli", PELLUCIDSYNC_CLI},
    {"pellucidsync-publish", PELLUCIDSYNC_PUBLISH},
    {"pellucidsync-server", PELLUCIDSYNC_SERVER},
};

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

Outcome RunProgram(const char* path, const QStringList& args, const QString& appDir) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // No display: the options must be answered before any window could be opened.
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  env.insert("PELLUCIDSYNC_APP_DIR", appDir);
  process.setProcessEnvironment(env);
  process.setWorkingDirectory(appDir);
  process.start(QString::fromUtf8(path), args);
  process.closeWriteChannel();
  if (!process.waitForFinished(20000)) {
    process.kill();
    process.waitForFinished();
  }
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAllStandardOutput().toStdString(),
          process.readAllStandardError().toStdString()};
}

TEST(ProgramOptions, HelpVersionAndUnknownOptionsOnEveryProgram) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    for (const char* help : {"--help", "-h"}) {
      const Outcome r = RunProgram(program.path, {help}, dir.path());
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out.rfind("Usage: " + std::string(program.name) + " ", 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }

    const Outcome version = RunProgram(program.path, {"--version"}, dir.path());
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, std::string(program.name) + " 1.0.0.7\n");

    const Outcome unknown = RunProgram(program.path, {"--frobnicate", "x"}, dir.path());
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("unknown option --frobnicate"), std::string::npos) << unknown.err;
    EXPECT_EQ(unknown.out, "");

    // Not taken as a client name: no run was prepared in the program directory.
    EXPECT_TRUE(QDir(dir.path()).isEmpty()) << QDir(dir.path()).entryList().join(' ').toStdString();
  }
}

}  // namespace
}  // namespace pellucid::test
