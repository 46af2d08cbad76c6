#pragma once
// A small PE32+ file made in code, the fixed base of the executable patch fuzz target: a code
// section of calls, jumps, RIP-relative loads and relocated 64-bit constants, and the
// relocation table that names those constants.
#include <cstdint>
#include <string>

namespace pellucid {

inline void PutAt(std::string& file, std::size_t offset, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    file[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

inline std::string SyntheticPe() {
  constexpr std::size_t kCode = 0x200;
  constexpr std::size_t kCodeSize = 0x800;
  constexpr std::size_t kRelocation = kCode + kCodeSize;
  constexpr std::size_t kRelocationSize = 0x200;
  constexpr std::uint64_t kImageBase = 0x140000000ULL;
  std::string file(kRelocation + kRelocationSize, '\0');
  PutAt(file, 0, 0x5A4D, 2);
  PutAt(file, 0x3C, 0x40, 4);
  PutAt(file, 0x40, 0x4550, 4);
  PutAt(file, 0x44, 0x8664, 2);  // machine
  PutAt(file, 0x46, 2, 2);       // sections
  PutAt(file, 0x54, 240, 2);     // optional header size
  constexpr std::size_t kOptional = 0x58;
  PutAt(file, kOptional, 0x20B, 2);
  PutAt(file, kOptional + 24, kImageBase, 8);
  PutAt(file, kOptional + 60, kCode, 4);  // size of headers
  PutAt(file, kOptional + 108, 16, 4);    // directories
  std::string code;
  std::string entries;
  for (std::uint32_t i = 0; code.size() + 40 < kCodeSize; ++i) {
    const std::uint32_t near = (i * 37) % 0x600;
    code += '\xE8';
    code.append(reinterpret_cast<const char*>(&near), 4);
    code += "\x48\x8D\x05";
    code.append(reinterpret_cast<const char*>(&near), 4);
    code += "\x0F\x84";
    code.append(reinterpret_cast<const char*>(&near), 4);
    const std::uint64_t constant = kImageBase + 0x1000 + (i * 53) % kCodeSize;
    const auto slot = static_cast<std::uint16_t>(0xA000 | (code.size() + 2));
    entries.append(reinterpret_cast<const char*>(&slot), 2);
    code += "\x48\xB8";
    code.append(reinterpret_cast<const char*>(&constant), 8);
    code += "\x31\xC0\xC3";
  }
  file.replace(kCode, code.size(), code);
  PutAt(file, kRelocation, 0x1000, 4);
  PutAt(file, kRelocation + 4, 8 + entries.size(), 4);
  file.replace(kRelocation + 8, entries.size(), entries);
  const std::size_t directories = kOptional + 112;
  PutAt(file, directories + 5 * 8, 0x2000, 4);
  PutAt(file, directories + 5 * 8 + 4, 8 + entries.size(), 4);
  const std::size_t sections = kOptional + 240;
  const struct {
    const char* Name;
    std::uint32_t Address;
    std::size_t Offset;
    std::size_t Size;
    std::uint32_t Flags;
  } table[] = {{".text", 0x1000, kCode, kCodeSize, 0x60000020},
               {".reloc", 0x2000, kRelocation, kRelocationSize, 0x42000040}};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t at = sections + 40 * i;
    file.replace(at, std::string(table[i].Name).size(), table[i].Name);
    PutAt(file, at + 8, table[i].Size, 4);
    PutAt(file, at + 12, table[i].Address, 4);
    PutAt(file, at + 16, table[i].Size, 4);
    PutAt(file, at + 20, table[i].Offset, 4);
    PutAt(file, at + 36, table[i].Flags, 4);
  }
  return file;
}

}  // namespace pellucid
