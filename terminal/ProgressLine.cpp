#include "terminal/ProgressLine.h"

#include <locale.h>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <vector>

namespace pellucid {

namespace {

struct TGlyph {
  std::string_view Bytes;
  int Width = 1;
};

// Widths follow the C library's table for UTF-8, whatever the process locale is; without
// that locale every non-ASCII character counts as wide, which never lets a line wrap.
class TUtf8Widths {
 public:
  TUtf8Widths() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (locale_ != static_cast<locale_t>(nullptr)) previous_ = uselocale(locale_);
  }
  ~TUtf8Widths() {
    if (locale_ == static_cast<locale_t>(nullptr)) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  TUtf8Widths(const TUtf8Widths&) = delete;
  TUtf8Widths& operator=(const TUtf8Widths&) = delete;

  std::vector<TGlyph> Split(std::string_view utf8) const {
    std::vector<TGlyph> glyphs;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < utf8.size();) {
      const auto lead = static_cast<unsigned char>(utf8[at]);
      if (lead < 0x80) {
        glyphs.push_back({utf8.substr(at, 1), lead < 0x20 || lead == 0x7F ? 0 : 1});
        ++at;
        continue;
      }
      wchar_t wide = 0;
      std::size_t length = 0;
      int width = 2;
      if (locale_ != static_cast<locale_t>(nullptr)) {
        length = std::mbrtowc(&wide, utf8.data() + at, utf8.size() - at, &state);
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2) ||
            length == 0) {
          state = {};
          glyphs.push_back({"?", 1});
          ++at;
          continue;
        }
        width = std::max(0, wcwidth(wide));
      } else {
        length = 1;
        while (at + length < utf8.size() &&
               (static_cast<unsigned char>(utf8[at + length]) & 0xC0) == 0x80) {
          ++length;
        }
      }
      glyphs.push_back({utf8.substr(at, length), width});
      at += length;
    }
    return glyphs;
  }

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

int WidthOf(const std::vector<TGlyph>& glyphs) {
  int width = 0;
  for (const TGlyph& g : glyphs) width += g.Width;
  return width;
}

std::string Join(const std::vector<TGlyph>& glyphs, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text += glyphs[i].Bytes;
  return text;
}

// The name in at most `room` columns: its head, "...", its tail.
std::string ElideMiddle(const std::vector<TGlyph>& glyphs, int room) {
  if (WidthOf(glyphs) <= room) return Join(glyphs, 0, glyphs.size());
  constexpr int kMarkWidth = 3;
  if (room < kMarkWidth + 2) return {};
  int headRoom = (room - kMarkWidth) / 2;
  int tailRoom = room - kMarkWidth - headRoom;
  std::size_t head = 0;
  while (head < glyphs.size() && glyphs[head].Width <= headRoom) headRoom -= glyphs[head++].Width;
  std::size_t tail = glyphs.size();
  while (tail > head && glyphs[tail - 1].Width <= tailRoom) tailRoom -= glyphs[--tail].Width;
  return Join(glyphs, 0, head) + "..." + Join(glyphs, tail, glyphs.size());
}

std::string Bytes(std::int64_t bytes) {
  char text[32];
  const double value = static_cast<double>(bytes);
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", value / 1024);
  } else if (bytes < 1024LL * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", value / (1024 * 1024));
  } else {
    std::snprintf(text, sizeof text, "%.2f GiB", value / (1024.0 * 1024 * 1024));
  }
  return text;
}

}  // namespace

int DisplayWidth(std::string_view utf8) {
  const TUtf8Widths widths;
  return WidthOf(widths.Split(utf8));
}

std::string FormatProgressLine(const TProgressLine& progress, int columns) {
  const int room = columns - 1;  // the last column would let some terminals wrap
  std::string percent = "--%";
  if (progress.Total > 0) {
    const std::int64_t shown = std::min<std::int64_t>(100, progress.Done * 100 / progress.Total);
    percent = std::to_string(std::max<std::int64_t>(0, shown)) + "%";
  }
  const std::string number =
      progress.FileNumber > 0 && progress.FileCount > 0
          ? std::to_string(progress.FileNumber) + "/" + std::to_string(progress.FileCount) + " "
          : std::string();
  const std::string bytes =
      " " + Bytes(progress.Done) + (progress.Total > 0 ? " / " + Bytes(progress.Total) : "");
  const std::string speed =
      progress.BytesPerSecond > 0
          ? " " + Bytes(static_cast<std::int64_t>(progress.BytesPerSecond)) + "/s"
          : std::string();

  const TUtf8Widths widths;
  const std::vector<TGlyph> name = widths.Split(progress.Name);
  // Parts leave in this order when the line is too narrow; the name shrinks before any does.
  constexpr int kShortestName = 12;
  const std::string* optional[] = {&speed, &bytes, &number};
  std::size_t kept = std::size(optional);
  const auto fixedWidth = [&](std::size_t parts) {
    int width = static_cast<int>(percent.size()) + 1;
    for (std::size_t i = std::size(optional) - parts; i < std::size(optional); ++i) {
      width += static_cast<int>(optional[i]->size());
    }
    return width;
  };
  while (kept > 0 && room - fixedWidth(kept) < std::min(kShortestName, WidthOf(name))) --kept;
  const auto keeps = [&](const std::string& part) {
    for (std::size_t i = std::size(optional) - kept; i < std::size(optional); ++i) {
      if (optional[i] == &part) return true;
    }
    return false;
  };
  const std::string shownName = ElideMiddle(name, room - fixedWidth(kept));
  std::string line = (keeps(number) ? number : "") + shownName + " " + percent +
                     (keeps(bytes) ? bytes : "") + (keeps(speed) ? speed : "");
  if (static_cast<int>(line.size()) > room && DisplayWidth(line) > room) {
    line = room >= static_cast<int>(percent.size()) ? percent : std::string();
  }
  return line;
}

}  // namespace pellucid
