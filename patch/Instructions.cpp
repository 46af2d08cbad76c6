#include "patch/Instructions.h"

#include <algorithm>
#include <stdexcept>

namespace pellucid {

namespace {

TOperandField FieldOf(std::uint8_t offset, std::uint8_t bits) {
  return bits == 0 ? TOperandField{} : TOperandField{offset, bits};
}

TInstruction Convert(const ZydisDecodedInstruction& instruction, bool wide) {
  TInstruction out;
  out.Length = instruction.length;
  out.Displacement = FieldOf(instruction.raw.disp.offset, instruction.raw.disp.size);
  for (std::size_t i = 0; i < out.Immediates.size(); ++i) {
    const auto& imm = instruction.raw.imm[i];
    out.Immediates[i] = FieldOf(imm.offset, imm.size);
    out.RelativeImmediate[i] = imm.size != 0 && imm.is_relative;
  }
  out.RipRelative = wide && (instruction.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0 &&
                    instruction.raw.modrm.mod == 0 && instruction.raw.modrm.rm == 5 &&
                    instruction.raw.disp.size == 32 && instruction.address_width == 64;
  return out;
}

// The bytes before the operands' values; 0 for a 3DNow! instruction, whose opcode follows
// them.
std::size_t LeadingBytes(const ZydisDecodedInstruction& instruction) {
  if (instruction.encoding == ZYDIS_INSTRUCTION_ENCODING_3DNOW ||
      instruction.opcode_map == ZYDIS_OPCODE_MAP_0F0F) {
    return 0;
  }
  std::size_t leading = instruction.length;
  if (instruction.raw.disp.size != 0)
    leading = std::min<std::size_t>(leading, instruction.raw.disp.offset);
  for (const auto& imm : instruction.raw.imm) {
    if (imm.size != 0) leading = std::min<std::size_t>(leading, imm.offset);
  }
  return leading;
}

}  // namespace

TInstructionDecoder::TInstructionDecoder(bool wide) : Wide(wide) {
  if (ZYAN_FAILED(ZydisDecoderInit(&Decoder,
                                   wide ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                                   wide ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32))) {
    throw std::runtime_error("the instruction decoder cannot start");
  }
  // Lengths and raw fields are all the sweep reads; leaving out the rest is faster.
  ZydisDecoderEnableMode(&Decoder, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
}

bool TInstructionDecoder::DecodeAlone(const char* bytes, std::size_t size,
                                      TInstruction& out) const {
  ZydisDecodedInstruction instruction;
  if (ZYAN_FAILED(ZydisDecoderDecodeInstruction(&Decoder, nullptr, bytes, size, &instruction))) {
    return false;
  }
  out = Convert(instruction, Wide);
  return true;
}

bool TInstructionDecoder::Decode(const char* bytes, std::size_t size, TInstruction& out) {
  const auto* at = reinterpret_cast<const unsigned char*>(bytes);
  if (Lookup(at, size, out)) return true;
  ZydisDecodedInstruction instruction;
  if (ZYAN_FAILED(ZydisDecoderDecodeInstruction(&Decoder, nullptr, bytes, size, &instruction))) {
    return false;
  }
  out = Convert(instruction, Wide);
  if (const std::size_t leading = LeadingBytes(instruction); leading > 0) {
    Remember(at, leading, out);
  }
  return true;
}

bool TInstructionDecoder::Lookup(const unsigned char* bytes, std::size_t size,
                                 TInstruction& out) const {
  if (Nodes.empty() || Inconsistent) return false;
  std::size_t node = 0;
  for (std::size_t i = 0; i < size && i < ZYDIS_MAX_INSTRUCTION_LENGTH; ++i) {
    const std::size_t next = Nodes[node][bytes[i]];
    if (next == 0) return false;
    if (next >= kMaxNodes) {
      const TInstruction& form = Forms[next - kMaxNodes];
      if (form.Length > size) return false;
      out = form;
      return true;
    }
    node = next;
  }
  return false;
}

// Zydis reads an instruction front to back and decides its form before its operands' values,
// so leading bytes never begin another form's; if they ever did, nothing more is remembered.
void TInstructionDecoder::Remember(const unsigned char* bytes, std::size_t leading,
                                   const TInstruction& form) {
  if (Inconsistent || Forms.size() >= kMaxForms) return;
  if (Nodes.capacity() < kMaxNodes) {
    // Reserved whole (again in a copy), so that the tree is never moved as it grows; only the
    // pages it uses are touched.
    Nodes.reserve(kMaxNodes);
  }
  if (Nodes.empty()) Nodes.emplace_back();
  std::size_t node = 0;
  for (std::size_t i = 0; i + 1 < leading; ++i) {
    const std::size_t next = Nodes[node][bytes[i]];
    if (next >= kMaxNodes) {
      Inconsistent = true;
      return;
    }
    if (next != 0) {
      node = next;
      continue;
    }
    if (Nodes.size() >= kMaxNodes) return;
    const std::size_t added = Nodes.size();
    Nodes[node][bytes[i]] = static_cast<std::uint16_t>(added);
    Nodes.emplace_back();
    node = added;
  }
  std::uint16_t& last = Nodes[node][bytes[leading - 1]];
  if (last != 0) {
    // A form remembered already was too long for what was left of its section.
    if (last < kMaxNodes) Inconsistent = true;
    return;
  }
  last = static_cast<std::uint16_t>(kMaxNodes + Forms.size());
  Forms.push_back(form);
}

}  // namespace pellucid
