#pragma once
// The pictures the window ships with; the language library may replace them.
#include <QByteArray>
#include <QImage>

namespace pellucid {

inline constexpr int kBannerWidth = 115;
inline constexpr int kBannerHeight = 229;
inline constexpr int kBarWidth = 326;
inline constexpr int kBarHeight = 15;

// The banner of Image1: 24 bits per pixel.
QImage BannerImage();
// The filled progress bar of img1, JPEG-encoded as a library picture would be.
QByteArray ProgressBarJpeg();

}  // namespace pellucid
