#include "toolkit/IniFile.h"

#include <fstream>
#include <stdexcept>

#include "toolkit/AtomicFile.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

// A configuration file is a few kilobytes; anything past this is not read, and not replaced.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{64} << 20;

// The name of a "[name]" line: the text up to its last "]", blanks trimmed.
std::optional<std::string_view> SectionName(std::string_view line) {
  const std::string_view t = TrimControls(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  // Going on to the last "]" keeps brackets inside a name: "[a]b]" is the section "a]b". Text
  // behind that bracket is ignored.
  std::size_t close = std::string_view::npos;
  for (std::size_t p = FindGbkChar(t, ']', 1); p != std::string_view::npos;
       p = FindGbkChar(t, ']', p + 1)) {
    close = p;
  }
  if (close == std::string_view::npos) return std::nullopt;
  return TrimControls(t.substr(1, close - 1));
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
  std::size_t equals = 0;
};

// A "key=value" line; the value is trimmed and loses one pair of enclosing quotes, as the
// Windows profile functions read it.
std::optional<KeyLine> KeyOf(std::string_view line) {
  const std::string_view t = TrimControls(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
  // A plain byte search will do, as "=" is 0x3D and GBK second bytes start at 0x40. The position
  // counts from the start of the untrimmed line, because SetString cuts the stored text there.
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  KeyLine k{TrimControls(line.substr(0, equals)), TrimControls(line.substr(equals + 1)), equals};
  if (k.key.empty()) return std::nullopt;
  // The size check keeps a lone quote as a value, since its first and last byte are the same one.
  if (k.value.size() >= 2 && k.value.front() == k.value.back() &&
      (k.value.front() == '"' || k.value.front() == '\'')) {
    k.value = k.value.substr(1, k.value.size() - 2);
  }
  return k;
}

}  // namespace

TIniFile::TIniFile(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path_, ec);
  if (status.type() == std::filesystem::file_type::not_found) return;
  if (ec || status.type() != std::filesystem::file_type::regular) {
    writable_ = false;
    return;
  }
  exists_ = true;
  const std::uintmax_t size = std::filesystem::file_size(path_, ec);
  std::ifstream in(path_, std::ios::binary);
  if (ec || size > kMaxFileBytes || !in) {
    writable_ = false;
    return;
  }
  std::string data(static_cast<std::size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    writable_ = false;
    return;
  }
  ReadLines(data);
}

TIniFile TIniFile::FromText(std::string_view text) {
  TIniFile ini{std::filesystem::path()};
  ini.exists_ = true;
  ini.writable_ = false;
  ini.ReadLines(text);
  return ini;
}

void TIniFile::ReadLines(std::string_view data) {
  bool lineEndSeen = false;
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t newline = data.find('\n', start);
    if (newline == std::string::npos) {
      lines_.push_back({std::string(data.substr(start)), ""});
      break;
    }
    const bool crlf = newline > start && data[newline - 1] == '\r';
    const std::size_t textEnd = crlf ? newline - 1 : newline;
    lines_.push_back({std::string(data.substr(start, textEnd - start)), crlf ? "\r\n" : "\n"});
    if (!lineEndSeen) {
      lineEnd_ = lines_.back().end;
      lineEndSeen = true;
    }
    start = newline + 1;
  }
}

std::optional<std::string> TIniFile::Value(std::string_view section, std::string_view key) const {
  bool inSection = false;
  for (const Line& line : lines_) {
    // A section may occur more than once: later ones of the same name are searched too, and the
    // first matching key in file order wins.
    if (const std::optional<std::string_view> name = SectionName(line.text)) {
      inSection = GbkEqualsIgnoreCase(*name, section);
    } else if (inSection) {
      const std::optional<KeyLine> k = KeyOf(line.text);
      if (k && GbkEqualsIgnoreCase(k->key, key)) return std::string(k->value);
    }
  }
  return std::nullopt;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
  std::optional<std::string> value = Value(section, key);
  return value ? std::move(*value) : std::string(defaultValue);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) const {
  const std::optional<std::string> value = Value(section, key);
  if (!value) return defaultValue;
  return WholeNumber<std::int32_t>(*value).value_or(defaultValue);
}

void TIniFile::SetString(std::string_view section, std::string_view key, std::string_view value) {
  auto breaksLine = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
  // Checked before anything is touched, so a refused entry leaves the document as it was.
  if (breaksLine(section) || breaksLine(key) || breaksLine(value) || key.find('=') != key.npos ||
      TrimControls(key).empty()) {
    throw std::invalid_argument("INI entry cannot be written as one line: " + std::string(key));
  }
  // New keys go after the last key of the first section of that name.
  std::optional<std::size_t> insertAfter;
  bool inSection = false;
  bool inFirstSection = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (const std::optional<std::string_view> name = SectionName(lines_[i].text)) {
      inSection = GbkEqualsIgnoreCase(*name, section);
      inFirstSection = inSection && !insertAfter;
      // Starting at the header puts the first key of an empty section directly below it.
      if (inFirstSection) insertAfter = i;
    } else if (inSection) {
      const std::optional<KeyLine> k = KeyOf(lines_[i].text);
      if (!k) continue;
      if (GbkEqualsIgnoreCase(k->key, key)) {
        // Everything up to and including "=" stays, while old blanks, quotes and remarks behind it
        // go: setting "new" on "Name = old" gives "Name =new".
        lines_[i].text = lines_[i].text.substr(0, k->equals + 1) + std::string(value);
        return;
      }
      if (inFirstSection) insertAfter = i;
    }
  }
  std::string entry = std::string(key) + "=" + std::string(value);
  const bool atEnd = !insertAfter || *insertAfter + 1 == lines_.size();
  // A last line without a line end would otherwise run together with the entry written after it.
  if (atEnd && !lines_.empty() && lines_.back().end.empty()) lines_.back().end = lineEnd_;
  if (insertAfter) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insertAfter + 1),
                  {std::move(entry), lineEnd_});
    return;
  }
  // A blank line sets the new section apart, unless the file is empty or already ends with one.
  if (!lines_.empty() && !TrimControls(lines_.back().text).empty())
    lines_.push_back({"", lineEnd_});
  lines_.push_back({"[" + std::string(section) + "]", lineEnd_});
  lines_.push_back({std::move(entry), lineEnd_});
}

void TIniFile::Save() const {
  if (!writable_) throw std::runtime_error(path_.string());
  try {
    TAtomicFile out(path_);
    std::error_code ec;
    if (exists_) {
      // The rename puts a new file in place of the old one, so the old permissions are copied to
      // it first. If they cannot be read, the save still goes on.
      const std::filesystem::perms perms = std::filesystem::status(path_, ec).permissions();
      if (!ec) out.SetPermissions(perms);
    }
    for (const Line& line : lines_) {
      out.Write(line.text.data(), line.text.size());
      out.Write(line.end.data(), line.end.size());
    }
    // Reached after all lines were written; an exception from a write leaves the block before this
    // call.
    out.Commit();
  } catch (const std::filesystem::filesystem_error&) {
    throw std::runtime_error(path_.string());
  }
}

void TIniFile::WriteString(const std::filesystem::path& path, std::string_view section,
                           std::string_view key, std::string_view value) {
  TIniFile ini(path);
  ini.SetString(section, key, value);
  ini.Save();
}

}  // namespace pellucid
