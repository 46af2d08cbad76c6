#pragma once
// TToolKit: the static text, version and scrambler helpers shared by every subsystem.
// Texts are byte strings in GBK; positions count bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace pellucid {

class TToolKit {
 public:
  TToolKit() = delete;

  // Field Index (0-based) of S split at Delimiter; a delimiter byte that is the trail
  // byte of a GBK double-byte character does not split.
  static std::string GetField(std::string_view S, std::int32_t Index, char Delimiter);
  // Number of (possibly overlapping) start positions of SubStr in S; plain bytes.
  static std::int32_t CountSubStr(std::string_view SubStr, std::string_view S);
  // "FileVersion" of the file's version resource; "1.0.0.0" when no block can be read.
  static std::string GetFileVersion(const std::string& FileName);

  // The payload scrambler of the TCP protocol: scrambled bytes written as capital-letter pairs.
  static std::string EncodeStr(std::string_view Source);
  static std::string DecodeStr(std::string_view Letters);
};

// The run's own version reader: as GetFileVersion, but empty where that one gives "1.0.0.0".
std::string ReadFileVer(const std::string& FileName);

}  // namespace pellucid
