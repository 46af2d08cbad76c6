#include "window/Artwork.h"

#include <QBuffer>
#include <QDebug>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

namespace pellucid {

namespace {

QByteArray Jpeg(const QImage& image, const char* what) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(90);
  if (!writer.write(image)) qWarning("%s picture: %s", what, qPrintable(writer.errorString()));
  return bytes;
}

}  // namespace

QImage BannerImage(const QString& tagline) {
  QImage image(kBannerWidth, kBannerHeight, QImage::Format_RGB888);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);

  QLinearGradient sky(0, 0, 0, kBannerHeight);
  sky.setColorAt(0.0, QColor(0x1d, 0x4e, 0x7a));
  sky.setColorAt(0.6, QColor(0x2f, 0x7f, 0xa8));
  sky.setColorAt(1.0, QColor(0x7c, 0xc0, 0xd8));
  painter.fillRect(image.rect(), sky);

  // Soft light behind the emblem.
  const QPointF centre(kBannerWidth / 2.0, 78.0);
  QRadialGradient glow(centre, 52.0);
  glow.setColorAt(0.0, QColor(255, 255, 255, 70));
  glow.setColorAt(1.0, QColor(255, 255, 255, 0));
  painter.fillRect(image.rect(), glow);

  // The emblem: a ring around a downward arrow settling on a tray.
  painter.setPen(QPen(QColor(255, 255, 255, 230), 4.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(centre, 34.0, 34.0);

  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 255, 255, 240));
  painter.drawRect(QRectF(centre.x() - 5.0, centre.y() - 22.0, 10.0, 24.0));
  const QPolygonF head{QPointF(centre.x() - 15.0, centre.y() + 1.0),
                       QPointF(centre.x() + 15.0, centre.y() + 1.0),
                       QPointF(centre.x(), centre.y() + 17.0)};
  painter.drawPolygon(head);
  painter.drawRoundedRect(QRectF(centre.x() - 18.0, centre.y() + 20.0, 36.0, 4.0), 2.0, 2.0);

  // Gentle waves towards the foot of the banner.
  painter.setBrush(Qt::NoBrush);
  for (int i = 0; i < 3; ++i) {
    const double y = 170.0 + 14.0 * i;
    QPainterPath wave(QPointF(0.0, y));
    wave.cubicTo(QPointF(38.0, y - 10.0), QPointF(77.0, y + 10.0), QPointF(kBannerWidth, y));
    painter.setPen(QPen(QColor(255, 255, 255, 60 - 15 * i), 2.0));
    painter.drawPath(wave);
  }

  QFont font = painter.font();
  font.setPixelSize(13);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(QColor(255, 255, 255, 235));
  painter.drawText(QRectF(0.0, 126.0, kBannerWidth, 20.0), Qt::AlignCenter,
                   QStringLiteral("Pellucidsync"));
  font.setPixelSize(12);
  font.setBold(false);
  painter.setFont(font);
  painter.drawText(QRectF(0.0, 146.0, kBannerWidth, 16.0), Qt::AlignCenter, tagline);
  return image;
}

QByteArray BannerJpeg(const QString& tagline) { return Jpeg(BannerImage(tagline), "banner"); }

QByteArray ProgressBarJpeg() {
  QImage image(kBarWidth, kBarHeight, QImage::Format_RGB888);
  QPainter painter(&image);
  QLinearGradient fill(0, 0, 0, kBarHeight);
  fill.setColorAt(0.0, QColor(0xb8, 0xe9, 0xa4));
  fill.setColorAt(0.45, QColor(0x4f, 0xb8, 0x3a));
  fill.setColorAt(1.0, QColor(0x2e, 0x86, 0x23));
  painter.fillRect(image.rect(), fill);
  // Faint segments, like the blocks of a classic progress bar.
  painter.setPen(QColor(255, 255, 255, 50));
  for (int x = 9; x < kBarWidth; x += 10) painter.drawLine(x, 1, x, kBarHeight - 2);
  painter.end();
  return Jpeg(image, "progress bar");
}

}  // namespace pellucid
