#pragma once
// The layout of an x86 executable as far as patches need it: where its sections lie in the file
// and in memory, which hold code, and the slots its relocation table names (a PE file's base
// relocations, an ELF file's relative relocations in its first RELA table). PE32, PE32+ and
// ELF x86-64 are read; every offset and count is checked against the file first.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pellucid {

// An ELF relocation with addend: u64 address, u64 type and symbol, i64 addend.
inline constexpr std::uint64_t kElfRelaSize = 24;
inline constexpr std::uint64_t kElfRelative = 8;

enum class TExecutableKind : std::uint8_t { None = 0, Pe32 = 1, Pe32Plus = 2, Elf64 = 3 };

struct TSection {
  std::uint64_t FileOffset = 0;
  std::uint64_t FileSize = 0;
  std::uint64_t Address = 0;  // relative to the image base
  std::uint64_t MemorySize = 0;
  bool Code = false;
};

struct TExecutable {
  TExecutableKind Kind = TExecutableKind::None;
  std::uint64_t ImageBase = 0;
  std::uint64_t HeaderSize = 0;       // bytes at the start that no reference may touch
  std::vector<TSection> Sections;     // in the order of the file's table
  std::vector<std::uint32_t> Slots;   // file offsets of relocated pointers, ascending
  std::uint64_t RelocationStart = 0;  // the relocation table in the file, which holds no slot
  std::uint64_t RelocationEnd = 0;

  bool Wide() const { return Kind != TExecutableKind::Pe32; }
  std::optional<std::uint64_t> AddressOf(std::uint64_t fileOffset) const;
  std::optional<std::uint64_t> OffsetOf(std::uint64_t address) const;
  // The section whose memory holds address; nullopt outside every section.
  std::optional<std::size_t> SectionAt(std::uint64_t address) const;
};

// One 16-bit entry of a PE relocation table: its place in the file and the page address of
// its block. Its value is the entry's type in the top four bits and the slot's place in the
// page below.
struct TRelocationEntry {
  std::uint32_t Offset = 0;
  std::uint32_t Page = 0;
};

// Every entry of the relocation table, whatever its type, found by the block heads alone.
std::vector<TRelocationEntry> RelocationEntries(const TExecutable& exe, std::string_view file);

// Files of 2 GiB or more and anything that is not a well-formed PE32, PE32+ or ELF x86-64 file
// give nullopt.
std::optional<TExecutable> ReadExecutable(std::string_view file);

}  // namespace pellucid
