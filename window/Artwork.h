#pragma once
// The pictures the window ships with; the language library may replace them.
#include <QByteArray>
#include <QImage>
#include <QString>

namespace pellucid {

inline constexpr int kBannerWidth = 115;
inline constexpr int kBannerHeight = 229;
inline constexpr int kBarWidth = 326;
inline constexpr int kBarHeight = 15;

// The banner of Image1, 24 bits per pixel: the emblem, the name and a tagline in the
// window's language (the language libraries ship the same banner with their own tagline).
QImage BannerImage(const QString& tagline = QStringLiteral("在线升级"));
// The banner as a language library carries it.
QByteArray BannerJpeg(const QString& tagline);
// The filled progress bar of img1, JPEG-encoded as a library picture would be.
QByteArray ProgressBarJpeg();

}  // namespace pellucid
