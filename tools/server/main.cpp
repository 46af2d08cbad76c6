// pellucidsync-server --root DIR [--listen ADDR:PORT] [--idle-timeout SECONDS]
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <string>

#include "tools/server/UpdateServer.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  // Nothing more can be done in a signal handler if the pipe is full; one byte is enough.
  [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}

int Usage() {
  std::fputs(
      "usage: pellucidsync-server --root DIR [--listen ADDR:PORT] [--idle-timeout SECONDS]\n"
      "                           [--quiet-timeout SECONDS]\n"
      "  serves DIR/Download/update.txt and its packages (default 127.0.0.1:3800); a client\n"
      "  silent or stuck in a request for --idle-timeout (60 s) is dropped, one that was\n"
      "  served and waits for its next request after --quiet-timeout (3600 s)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  pellucid::server::TServerOptions options;
  QString listen = "127.0.0.1:3800";
  const QStringList args = app.arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    if (i + 1 >= args.size()) return Usage();
    const QString value = args[++i];
    if (arg == "--root") {
      options.Root = value.toStdU16String();
    } else if (arg == "--listen") {
      listen = value;
    } else if (arg == "--idle-timeout" || arg == "--quiet-timeout") {
      bool ok = false;
      const double seconds = value.toDouble(&ok);
      if (!ok || seconds <= 0 || seconds > 86400) return Usage();
      (arg == "--idle-timeout" ? options.IdleTimeoutMs : options.QuietTimeoutMs) =
          static_cast<int>(seconds * 1000);
    } else {
      return Usage();
    }
  }
  const qsizetype colon = listen.lastIndexOf(':');
  bool portOk = false;
  const uint port = colon < 0 ? 0 : listen.mid(colon + 1).toUInt(&portOk);
  const QHostAddress address(colon < 0 ? QString() : listen.left(colon));
  if (options.Root.empty() || !portOk || port > 65535 || address.isNull()) return Usage();

  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
    std::perror("socketpair");
    return 1;
  }
  QSocketNotifier notifier(signalPipe[1], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
    char byte = 0;
    [[maybe_unused]] const auto got = ::read(signalPipe[1], &byte, 1);
    std::fputs("shutting down\n", stderr);
    QCoreApplication::quit();
  });
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto* server = new pellucid::server::TUpdateServer(options, &app);
  if (!server->Listen(address, static_cast<quint16>(port))) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", qPrintable(listen),
                 qPrintable(server->ErrorString()));
    return 1;
  }
  std::fprintf(stderr, "listening on %s:%u, serving %s\n", qPrintable(address.toString()),
               server->ServerPort(), options.Root.string().c_str());
  const int rc = QCoreApplication::exec();
  delete server;
  return rc;
}
