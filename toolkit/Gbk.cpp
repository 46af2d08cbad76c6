#include "toolkit/Gbk.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace pellucid {

namespace {

// The bytes of one character that iconv refused: a whole UTF-8 sequence when the input is
// UTF-8, so that a character missing from GBK becomes one replacement, as on Windows.
std::size_t RefusedLength(const char* at, std::size_t left, bool utf8) {
  const auto lead = static_cast<unsigned char>(*at);
  // GBK input and a stray UTF-8 continuation byte are skipped one byte at a time.
  if (!utf8 || lead < 0xC0) return 1;
  const std::size_t want = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // Counts just the continuation bytes that are there, so the byte after a broken sequence is
  // kept: E4 B8 41 wants three bytes but gives 2, and the 41 is converted next.
  std::size_t n = 1;
  while (n < want && n < left && (static_cast<unsigned char>(at[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Converts with iconv, replacing every character that does not convert. ASCII is the same in
// GBK and UTF-8: most names and log lines need no converter at all.
std::string Convert(std::string_view in, const char* from, const char* to,
                    std::string_view replacement) {
  if (std::all_of(in.begin(), in.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(in);
  }
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
  std::string out;
  std::vector<char> buffer(4096);
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  while (srcLeft > 0) {
    char* dst = buffer.data();
    std::size_t dstLeft = buffer.size();
    std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buffer.data(), buffer.size() - dstLeft);
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a cut sequence at the end): skip the character.
      out.append(replacement);
      const std::size_t skip = RefusedLength(src, srcLeft, std::string_view(from) == "UTF-8");
      src += skip;
      srcLeft -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* dst = buffer.data();
  std::size_t dstLeft = buffer.size();
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(buffer.data(), buffer.size() - dstLeft);
  iconv_close(cd);
  return out;
}

}  // namespace

bool IsGbkLeadByte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

bool IsGbkTrailByte(unsigned char b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

std::size_t GbkCharLength(std::string_view s, std::size_t i) {
  // Whatever byte follows a lead byte counts as its second, without asking IsGbkTrailByte; the
  // searches below step the same way.
  return IsGbkLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
}

std::size_t FindGbkChar(std::string_view s, char delimiter, std::size_t from) {
  std::size_t i = 0;
  while (i < s.size()) {
    // from filters matches but does not start the walk, since it could point at a trail byte. In
    // 95 5C 5C a search for "\" from 1 gives 2.
    if (i >= from && s[i] == delimiter) return i;
    if (IsGbkLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size()) {
      i += 2;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

std::size_t FindGbkText(std::string_view s, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= s.size() ? from : std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    // Near the end substr yields fewer bytes than needle has, so the comparison fails without a
    // length check.
    if (i >= from && s.substr(i, needle.size()) == needle) return i;
    if (IsGbkLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size()) {
      i += 2;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

std::string ReplaceGbkText(std::string_view s, std::string_view old, std::string_view with) {
  if (old.empty()) return std::string(s);
  std::string result;
  result.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, old.size()) == old) {
      result += with;
      i += old.size();
      continue;
    }
    const std::size_t length =
        IsGbkLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
    result.append(s, i, length);
    i += length;
  }
  return result;
}

std::string GbkToUtf8(std::string_view gbk) { return Convert(gbk, "GBK", "UTF-8", "\xEF\xBF\xBD"); }

std::string Utf8ToGbk(std::string_view utf8) { return Convert(utf8, "UTF-8", "GBK", "?"); }

std::string FormatText(std::string_view format, std::string_view value) {
  // '%' is never the second byte of a GBK character, so a byte search finds whole placeholders.
  std::string text(format);
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

std::string_view TrimControls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool GbkEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  std::size_t i = 0;
  while (i < a.size()) {
    if (IsGbkLeadByte(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
      // Folding a second byte would make different characters equal: 81 41 and 81 61 must differ
      // although 41 and 61 are "A" and "a".
      if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
      i += 2;
    } else {
      if (fold(a[i]) != fold(b[i])) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace pellucid
