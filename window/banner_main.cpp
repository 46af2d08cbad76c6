// pellucidsync-banner OUT.jpg TAGLINE: writes the window's banner with a language's tagline,
// for a language library to carry. A build tool, not installed.
#include <QFile>
#include <QGuiApplication>
#include <cstdio>

#include "window/Artwork.h"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() != 3) {
    std::fputs("usage: pellucidsync-banner OUT.jpg TAGLINE\n", stderr);
    return 2;
  }
  const QByteArray jpeg = pellucid::BannerJpeg(args[2]);
  QFile out(args[1]);
  if (jpeg.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(jpeg) != jpeg.size()) {
    std::fprintf(stderr, "pellucidsync-banner: cannot write %s\n", qPrintable(args[1]));
    return 1;
  }
  return 0;
}
