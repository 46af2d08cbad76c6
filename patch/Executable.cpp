#include "patch/Executable.h"

#include <algorithm>

namespace pellucid {

namespace {

// More sections than any linker writes for these files; a bound on every lookup's cost.
constexpr std::uint64_t kMaxSections = 128;

// Little-endian reads that fail instead of running past the end.
class TReader {
 public:
  explicit TReader(std::string_view bytes) : Bytes(bytes) {}
  bool Has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= Bytes.size() && size <= Bytes.size() - offset;
  }
  std::uint64_t Get(std::uint64_t offset, int size) const {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(Bytes[offset + static_cast<unsigned>(i)])}
               << (8 * i);
    }
    return value;
  }
  std::uint64_t Size() const { return Bytes.size(); }

 private:
  std::string_view Bytes;
};

bool InsideFile(const TReader& file, const TSection& section) {
  return file.Has(section.FileOffset, section.FileSize);
}

// A slot must lie whole in one section's file bytes, past the headers and outside the table.
bool UsableSlot(const TExecutable& exe, std::uint64_t address, std::uint64_t width) {
  const std::optional<std::uint64_t> slot = exe.OffsetOf(address);
  const std::optional<std::uint64_t> last = exe.OffsetOf(address + width - 1);
  return slot && last && *last == *slot + width - 1 && *slot >= exe.HeaderSize &&
         (*last < exe.RelocationStart || *slot >= exe.RelocationEnd);
}

// Overlapping slots cannot both be rewritten; the later of two is dropped.
void SortSlots(TExecutable& exe, std::uint64_t width) {
  std::sort(exe.Slots.begin(), exe.Slots.end());
  exe.Slots.erase(std::unique(exe.Slots.begin(), exe.Slots.end()), exe.Slots.end());
  std::vector<std::uint32_t> apart;
  for (const std::uint32_t slot : exe.Slots) {
    if (apart.empty() || slot >= apart.back() + width) apart.push_back(slot);
  }
  exe.Slots = std::move(apart);
}

// The relocated pointers of a PE file: HIGHLOW entries in PE32, DIR64 in PE32+; a slot must
// lie whole inside one section's file bytes and outside the table itself.
bool ReadPeSlots(const TReader& file, TExecutable& exe, std::uint64_t tableAddress,
                 std::uint64_t tableSize) {
  if (tableSize == 0) return true;
  const std::optional<std::uint64_t> table = exe.OffsetOf(tableAddress);
  if (!table || !file.Has(*table, tableSize)) return false;
  exe.RelocationStart = *table;
  exe.RelocationEnd = *table + tableSize;
  const unsigned wanted = exe.Wide() ? 10 : 3;
  const std::uint64_t width = exe.Wide() ? 8 : 4;
  for (std::uint64_t block = *table; block + 8 <= exe.RelocationEnd;) {
    const std::uint64_t page = file.Get(block, 4);
    const std::uint64_t size = file.Get(block + 4, 4);
    if (size < 8 || size > exe.RelocationEnd - block) return false;
    for (std::uint64_t entry = block + 8; entry + 2 <= block + size; entry += 2) {
      const std::uint64_t value = file.Get(entry, 2);
      const std::uint64_t address = page + (value & 0xFFF);
      if ((value >> 12) != wanted || !UsableSlot(exe, address, width)) continue;
      exe.Slots.push_back(static_cast<std::uint32_t>(*exe.OffsetOf(address)));
    }
    block += size;
  }
  SortSlots(exe, width);
  return true;
}

std::optional<TExecutable> ReadPe(const TReader& file) {
  if (!file.Has(0, 64) || file.Get(0, 2) != 0x5A4D) return std::nullopt;
  const std::uint64_t pe = file.Get(0x3C, 4);
  if (!file.Has(pe, 24) || file.Get(pe, 4) != 0x4550) return std::nullopt;
  const std::uint64_t machine = file.Get(pe + 4, 2);
  const std::uint64_t sectionCount = file.Get(pe + 6, 2);
  const std::uint64_t optionalSize = file.Get(pe + 20, 2);
  const std::uint64_t optional = pe + 24;
  if (!file.Has(optional, optionalSize) || !file.Has(optional, 2)) return std::nullopt;
  TExecutable exe;
  const std::uint64_t magic = file.Get(optional, 2);
  std::uint64_t directories = 0;
  std::uint64_t directoryCount = 0;
  if (magic == 0x10B && machine == 0x14C && optionalSize >= 96) {
    exe.Kind = TExecutableKind::Pe32;
    exe.ImageBase = file.Get(optional + 28, 4);
    directoryCount = file.Get(optional + 92, 4);
    directories = optional + 96;
  } else if (magic == 0x20B && machine == 0x8664 && optionalSize >= 112) {
    exe.Kind = TExecutableKind::Pe32Plus;
    exe.ImageBase = file.Get(optional + 24, 8);
    directoryCount = file.Get(optional + 108, 4);
    directories = optional + 112;
  } else {
    return std::nullopt;
  }
  const std::uint64_t table = optional + optionalSize;
  if (sectionCount > kMaxSections || !file.Has(table, sectionCount * 40)) return std::nullopt;
  exe.HeaderSize =
      std::max(table + sectionCount * 40, std::min(file.Get(optional + 60, 4), file.Size()));
  for (std::uint64_t i = 0; i < sectionCount; ++i) {
    const std::uint64_t at = table + 40 * i;
    TSection section;
    section.MemorySize = file.Get(at + 8, 4);
    section.Address = file.Get(at + 12, 4);
    section.FileSize = file.Get(at + 16, 4);
    section.FileOffset = section.FileSize == 0 ? 0 : file.Get(at + 20, 4);
    section.Code = (file.Get(at + 36, 4) & 0x20000020) != 0;
    if (!InsideFile(file, section)) return std::nullopt;
    exe.Sections.push_back(section);
  }
  constexpr std::uint64_t kRelocationDirectory = 5;
  if (directoryCount > kRelocationDirectory &&
      directories + 8 * kRelocationDirectory + 8 <= table) {
    const std::uint64_t at = directories + 8 * kRelocationDirectory;
    if (!ReadPeSlots(file, exe, file.Get(at, 4), file.Get(at + 4, 4))) return std::nullopt;
  }
  return exe;
}

// The slots of the relative relocations in the first RELA table (the dynamic one; the next
// holds the procedure linkage's).
void ReadElfSlots(const TReader& file, TExecutable& exe, std::uint64_t sections,
                  std::uint64_t sectionCount) {
  constexpr std::uint64_t kRela = 4;
  for (std::uint64_t i = 0; i < sectionCount; ++i) {
    const std::uint64_t at = sections + 64 * i;
    if (file.Get(at + 4, 4) != kRela || file.Get(at + 56, 8) != kElfRelaSize) continue;
    const std::uint64_t start = file.Get(at + 24, 8);
    const std::uint64_t size = file.Get(at + 32, 8) / kElfRelaSize * kElfRelaSize;
    if (!file.Has(start, size) || start < exe.HeaderSize) return;
    exe.RelocationStart = start;
    exe.RelocationEnd = start + size;
    for (std::uint64_t entry = start; entry < exe.RelocationEnd; entry += kElfRelaSize) {
      const std::uint64_t address = file.Get(entry, 8);
      if (file.Get(entry + 8, 8) == kElfRelative && UsableSlot(exe, address, 8)) {
        exe.Slots.push_back(static_cast<std::uint32_t>(*exe.OffsetOf(address)));
      }
    }
    SortSlots(exe, 8);
    return;
  }
}

std::optional<TExecutable> ReadElf(const TReader& file) {
  if (!file.Has(0, 64) || file.Get(0, 4) != 0x464C457F || file.Get(4, 1) != 2 ||
      file.Get(5, 1) != 1 || file.Get(18, 2) != 62) {
    return std::nullopt;
  }
  const std::uint64_t programs = file.Get(0x20, 8);
  const std::uint64_t sections = file.Get(0x28, 8);
  const std::uint64_t programCount = file.Get(0x38, 2);
  const std::uint64_t sectionSize = file.Get(0x3A, 2);
  const std::uint64_t sectionCount = file.Get(0x3C, 2);
  if (sectionSize != 64 || sectionCount > kMaxSections || !file.Has(sections, sectionCount * 64) ||
      programCount > kMaxSections || !file.Has(programs, programCount * 56)) {
    return std::nullopt;
  }
  TExecutable exe;
  exe.Kind = TExecutableKind::Elf64;
  exe.HeaderSize = std::max<std::uint64_t>(64, programs + programCount * 56);
  constexpr std::uint64_t kAlloc = 2;
  constexpr std::uint64_t kExecute = 4;
  constexpr std::uint64_t kNoBits = 8;
  for (std::uint64_t i = 0; i < sectionCount; ++i) {
    const std::uint64_t at = sections + 64 * i;
    const std::uint64_t flags = file.Get(at + 8, 8);
    if ((flags & kAlloc) == 0) continue;
    TSection section;
    section.Address = file.Get(at + 16, 8);
    section.MemorySize = file.Get(at + 32, 8);
    const bool noBits = file.Get(at + 4, 4) == kNoBits;
    section.FileOffset = noBits ? 0 : file.Get(at + 24, 8);
    section.FileSize = noBits ? 0 : section.MemorySize;
    section.Code = (flags & kExecute) != 0;
    if (!InsideFile(file, section)) return std::nullopt;
    exe.Sections.push_back(section);
  }
  ReadElfSlots(file, exe, sections, sectionCount);
  return exe;
}

}  // namespace

std::optional<std::uint64_t> TExecutable::AddressOf(std::uint64_t fileOffset) const {
  for (const TSection& s : Sections) {
    if (fileOffset >= s.FileOffset && fileOffset - s.FileOffset < s.FileSize) {
      return s.Address + (fileOffset - s.FileOffset);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> TExecutable::OffsetOf(std::uint64_t address) const {
  for (const TSection& s : Sections) {
    if (address >= s.Address && address - s.Address < s.FileSize) {
      return s.FileOffset + (address - s.Address);
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> TExecutable::SectionAt(std::uint64_t address) const {
  for (std::size_t i = 0; i < Sections.size(); ++i) {
    const TSection& s = Sections[i];
    if (address >= s.Address && address - s.Address < std::max(s.MemorySize, s.FileSize)) return i;
  }
  return std::nullopt;
}

std::vector<TRelocationEntry> RelocationEntries(const TExecutable& exe, std::string_view bytes) {
  const TReader file(bytes);
  std::vector<TRelocationEntry> entries;
  if (!file.Has(exe.RelocationStart, exe.RelocationEnd - exe.RelocationStart)) return entries;
  for (std::uint64_t block = exe.RelocationStart; block + 8 <= exe.RelocationEnd;) {
    const std::uint64_t page = file.Get(block, 4);
    const std::uint64_t size = file.Get(block + 4, 4);
    if (size < 8 || size > exe.RelocationEnd - block) break;
    for (std::uint64_t entry = block + 8; entry + 2 <= block + size; entry += 2) {
      entries.push_back({static_cast<std::uint32_t>(entry), static_cast<std::uint32_t>(page)});
    }
    block += size;
  }
  return entries;
}

std::optional<TExecutable> ReadExecutable(std::string_view bytes) {
  if (bytes.size() >= (std::uint64_t{1} << 31)) return std::nullopt;
  const TReader file(bytes);
  if (std::optional<TExecutable> pe = ReadPe(file)) return pe;
  return ReadElf(file);
}

}  // namespace pellucid
