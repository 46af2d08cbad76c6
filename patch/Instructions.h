#pragma once
// One x86 or x64 instruction as the sweep for references reads it, decoded by Zydis. Code
// repeats a few thousand instruction forms, so the decoder remembers each form Zydis gave:
// the bytes before the first displacement or immediate (prefixes, opcode, ModRM, SIB) decide
// everything the sweep reads, and the same leading bytes are answered from memory.
#include <Zydis/Zydis.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellucid {

struct TOperandField {
  std::uint8_t Offset = 0;  // from the instruction's start
  std::uint8_t Bits = 0;    // 0: absent

  bool operator==(const TOperandField&) const = default;
};

struct TInstruction {
  std::uint8_t Length = 0;
  TOperandField Displacement;
  std::array<TOperandField, 2> Immediates;
  std::array<bool, 2> RelativeImmediate{};
  bool RipRelative = false;  // a 32-bit displacement from the next instruction (x64 only)

  bool operator==(const TInstruction&) const = default;
};

class TInstructionDecoder {
 public:
  explicit TInstructionDecoder(bool wide);

  // The instruction at the start of bytes[0, size); false where Zydis finds none.
  bool Decode(const char* bytes, std::size_t size, TInstruction& out);
  bool IsWide() const { return Wide; }

  // The same, always from Zydis and never remembered.
  bool DecodeAlone(const char* bytes, std::size_t size, TInstruction& out) const;

 private:
  // A form's leading bytes are a path through the tree; the last one names the form. An entry
  // is 0 (nothing), a node's index below kMaxNodes, or kMaxNodes plus a form's index. Small
  // entries keep the tree in the processor's caches.
  using TNode = std::array<std::uint16_t, 256>;
  // Bounds on the memory of a file of odd code: 2 MiB of nodes and 60,000 forms.
  static constexpr std::size_t kMaxNodes = 4096;
  static constexpr std::size_t kMaxForms = 65536 - kMaxNodes;

  bool Lookup(const unsigned char* bytes, std::size_t size, TInstruction& out) const;
  void Remember(const unsigned char* bytes, std::size_t leading, const TInstruction& form);

  ZydisDecoder Decoder{};
  bool Wide;
  std::vector<TNode> Nodes;
  std::vector<TInstruction> Forms;
  // Set if a form's leading bytes ever began another's: forms are then no longer remembered.
  bool Inconsistent = false;
};

}  // namespace pellucid
