#include "patch/References.h"

#include <algorithm>

#include "patch/Instructions.h"

namespace pellucid {

namespace {

// Decodes one code section from its start; an undecodable byte is stepped over. An instruction
// that would cover a relocated slot other than as its operand is left undecoded up to the
// slot's end, so that the slot's bytes never decide where the next instruction starts.
class TCodeSweep {
 public:
  TCodeSweep(const TExecutable& exe, std::string_view file, std::vector<TReference>& out)
      : Exe(exe), File(file), Out(out), Decoder(exe.Wide()) {}

  void Sweep(std::uint64_t start, std::uint64_t end) {
    const std::uint64_t width = Exe.Wide() ? 8 : 4;
    auto slot = std::lower_bound(Exe.Slots.begin(), Exe.Slots.end(), start);
    for (std::uint64_t at = start; at < end;) {
      while (slot != Exe.Slots.end() && *slot < at) ++slot;
      TInstruction instruction;
      if (!Decoder.Decode(File.data() + at, end - at, instruction)) {
        ++at;
        continue;
      }
      const std::uint64_t next = at + instruction.Length;
      if (slot != Exe.Slots.end() && *slot < next) {
        if (!SlotIsOperand(instruction, *slot - at, width)) {
          at = *slot + width;
          continue;
        }
      } else {
        AddRelative(instruction, at);
      }
      at = next;
    }
  }

 private:
  static bool SlotIsOperand(const TInstruction& instruction, std::uint64_t offset,
                            std::uint64_t width) {
    const auto isSlot = [&](const TOperandField& field) {
      return field.Bits == width * 8 && field.Offset == offset;
    };
    return isSlot(instruction.Displacement) ||
           std::any_of(instruction.Immediates.begin(), instruction.Immediates.end(), isSlot);
  }

  void AddRelative(const TInstruction& instruction, std::uint64_t at) {
    for (std::size_t i = 0; i < instruction.Immediates.size(); ++i) {
      const TOperandField& imm = instruction.Immediates[i];
      if (instruction.RelativeImmediate[i] && imm.Bits == 32) {
        Add(at + imm.Offset, instruction.Length - imm.Offset);
      }
    }
    if (instruction.RipRelative) {
      Add(at + instruction.Displacement.Offset,
          instruction.Length - instruction.Displacement.Offset);
    }
  }

  void Add(std::uint64_t offset, unsigned tail) {
    TReference reference;
    reference.Offset = static_cast<std::uint32_t>(offset);
    reference.Width = 4;
    reference.Tail = static_cast<std::uint8_t>(tail);
    reference.Relative = true;
    Out.push_back(reference);
  }

  const TExecutable& Exe;
  std::string_view File;
  std::vector<TReference>& Out;
  TInstructionDecoder Decoder;
};

}  // namespace

std::vector<TReference> FindReferences(const TExecutable& exe, std::string_view file) {
  std::vector<TReference> relative;
  TCodeSweep sweep(exe, file, relative);
  for (const TSection& section : exe.Sections) {
    if (!section.Code || section.FileSize == 0) continue;
    const std::uint64_t start = std::max(section.FileOffset, exe.HeaderSize);
    const std::uint64_t end = section.FileOffset + section.FileSize;
    if (start < end) sweep.Sweep(start, end);
  }
  std::sort(relative.begin(), relative.end(),
            [](const TReference& a, const TReference& b) { return a.Offset < b.Offset; });
  // Sections may overlap in a hostile file: the references are merged in file order and any
  // that overlaps the one before it is dropped.
  std::vector<TReference> all;
  all.reserve(relative.size() + exe.Slots.size());
  auto rel = relative.begin();
  auto slot = exe.Slots.begin();
  const std::uint8_t width = exe.Wide() ? 8 : 4;
  while (rel != relative.end() || slot != exe.Slots.end()) {
    TReference next;
    if (slot != exe.Slots.end() && (rel == relative.end() || *slot <= rel->Offset)) {
      next.Offset = *slot++;
      next.Width = width;
    } else {
      next = *rel++;
    }
    if (!all.empty() && next.Offset < all.back().Offset + all.back().Width) continue;
    all.push_back(next);
  }
  return all;
}

std::vector<TReference> TableReferences(const TExecutable& exe, std::string_view file) {
  std::vector<TReference> table;
  if (exe.Kind != TExecutableKind::Elf64) return table;
  for (std::uint64_t entry = exe.RelocationStart; entry + kElfRelaSize <= exe.RelocationEnd;
       entry += kElfRelaSize) {
    const TReference type{static_cast<std::uint32_t>(entry + 8), 8, 0, false};
    if (ReferenceValue(file, type) != kElfRelative) continue;
    table.push_back({static_cast<std::uint32_t>(entry), 8, 0, false});
    table.push_back({static_cast<std::uint32_t>(entry + 16), 8, 0, false});
  }
  return table;
}

std::uint64_t ReferenceValue(std::string_view file, const TReference& reference) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < reference.Width; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(file[reference.Offset + i])} << (8 * i);
  }
  return value;
}

void SetReferenceValue(char* file, const TReference& reference, std::uint64_t value) {
  for (unsigned i = 0; i < reference.Width; ++i) {
    file[reference.Offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::uint64_t TargetOf(const TExecutable& exe, const TReference& reference, std::uint64_t value) {
  if (!reference.Relative) return value - exe.ImageBase;
  const std::uint64_t from = exe.AddressOf(reference.Offset).value_or(0) + reference.Tail;
  return from +
         static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
}

std::uint64_t ValueFor(const TExecutable& exe, const TReference& reference, std::uint64_t target) {
  const std::uint64_t value =
      reference.Relative ? target - exe.AddressOf(reference.Offset).value_or(0) - reference.Tail
                         : target + exe.ImageBase;
  return reference.Width == 8 ? value : value & 0xFFFFFFFFu;
}

}  // namespace pellucid
