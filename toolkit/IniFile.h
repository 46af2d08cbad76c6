#pragma once
// A byte-faithful reader and writer of the Windows INI layout. Section and key names are
// byte strings (GBK, such as "在线升级") matched without regard to ASCII letter case;
// every line that is not written is kept as it was, in its place.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucid {

class TIniFile {
 public:
  // Reads the file; a missing, unreadable or non-regular file gives an empty document. One
  // that exists but cannot be read (a directory, too large) is never overwritten by Save.
  explicit TIniFile(std::filesystem::path path);

  // A document read from text, for reading only: Save refuses it.
  static TIniFile FromText(std::string_view text);
  const std::filesystem::path& Path() const { return path_; }
  bool Exists() const { return exists_; }

  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  // A value that is not a decimal integer (after trimming blanks) reads as the default.
  int ReadInteger(std::string_view section, std::string_view key, int defaultValue) const;

  // Sets the key in memory, creating the section at the end when absent. A line break in
  // any of the three, or "=" in the key, would write another line than the one asked for:
  // throws std::invalid_argument.
  void SetString(std::string_view section, std::string_view key, std::string_view value);
  // Writes the document back (via a temporary file and a rename); throws
  // std::runtime_error with the path on failure.
  void Save() const;

  // Reads, sets and saves one key: creates file, section and key when absent.
  static void WriteString(const std::filesystem::path& path, std::string_view section,
                          std::string_view key, std::string_view value);

 private:
  void ReadLines(std::string_view data);

  struct Line {
    std::string text;  // without its line end
    std::string end;   // "\r\n", "\n", or empty for a last line without one
  };

  std::filesystem::path path_;
  bool exists_ = false;
  bool writable_ = true;
  std::vector<Line> lines_;
  std::string lineEnd_ = "\r\n";  // for new lines: the file's own line end
};

}  // namespace pellucid
