#include "patch/References.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "patch/Instructions.h"

namespace pellucid {

namespace {

// Decodes one code section from a start; an undecodable byte is stepped over. An instruction
// that would cover a relocated slot other than as its operand is left undecoded up to the
// slot's end, so that the slot's bytes never decide where the next instruction starts. Where
// the sweep goes next depends on nothing but where it is, so two sweeps that reach one place
// go on alike from there.
class TCodeSweep {
 public:
  TCodeSweep(const TExecutable& exe, std::string_view file, std::uint64_t start, std::uint64_t end,
             TInstructionDecoder& decoder, std::vector<TReference>& out)
      : Exe(exe),
        File(file),
        End(end),
        Out(out),
        Decoder(decoder),
        Slot(std::lower_bound(exe.Slots.begin(), exe.Slots.end(), start)) {}

  // The place after the one instruction (or skipped bytes) at at, whose references are added.
  std::uint64_t Step(std::uint64_t at) {
    const std::uint64_t width = Exe.Wide() ? 8 : 4;
    while (Slot != Exe.Slots.end() && *Slot < at) ++Slot;
    TInstruction instruction;
    if (!Decoder.Decode(File.data() + at, End - at, instruction)) return at + 1;
    const std::uint64_t next = at + instruction.Length;
    if (Slot != Exe.Slots.end() && *Slot < next) {
      if (!SlotIsOperand(instruction, *Slot - at, width)) return *Slot + width;
    } else {
      AddRelative(instruction, at);
    }
    return next;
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
  std::uint64_t End;
  std::vector<TReference>& Out;
  TInstructionDecoder& Decoder;
  decltype(TExecutable::Slots)::const_iterator Slot;
};

// Stretches start at multiples of this from the section's start, so that each sweep marks
// whole words of the places it visited.
constexpr std::uint64_t kStretchAlign = 64;

// One sweep from a stretch's start to the first place at or past its end, marking where it went.
struct TStretch {
  std::uint64_t Start = 0;
  std::uint64_t Stop = 0;
  std::uint64_t Reached = 0;  // the first place at or past Stop
  std::vector<TReference> Found;
};

TInstructionDecoder DecoderFor(const TExecutable& exe, const TSweeps& sweeps) {
  if (sweeps.Forms != nullptr && sweeps.Forms->IsWide() == exe.Wide()) return *sweeps.Forms;
  return TInstructionDecoder(exe.Wide());
}

void SweepStretch(const TExecutable& exe, std::string_view file, std::uint64_t sectionStart,
                  std::uint64_t end, TInstructionDecoder& decoder, TStretch& stretch,
                  std::vector<std::uint64_t>& visited) {
  TCodeSweep sweep(exe, file, stretch.Start, end, decoder, stretch.Found);
  std::uint64_t at = stretch.Start;
  while (at < stretch.Stop) {
    const std::uint64_t bit = at - sectionStart;
    visited[bit / 64] |= std::uint64_t{1} << (bit % 64);
    at = sweep.Step(at);
  }
  stretch.Reached = at;
}

// The references of [start, end), the same as one sweep from start finds: the section is cut
// into stretches, which a few threads sweep, each taking the next one left; then the section
// is walked once more from its start, one instruction at a time only until the walk comes to a
// place a stretch's sweep visited, where it takes that sweep's references and jumps to where
// that sweep ended.
void SweepSection(const TExecutable& exe, std::string_view file, std::uint64_t start,
                  std::uint64_t end, const TSweeps& sweeps, std::vector<TReference>& out) {
  const std::uint64_t threads =
      sweeps.Workers != nullptr ? sweeps.Workers->Count() + 1 : std::max(sweeps.Threads, 1u);
  const std::uint64_t count = std::clamp<std::uint64_t>(
      (end - start) / std::max(sweeps.MinStretch, kStretchAlign), 1,
      threads > 1 ? threads * std::max(sweeps.StretchesPerThread, 1u) : 1);
  if (count == 1) {
    TInstructionDecoder decoder = DecoderFor(exe, sweeps);
    TCodeSweep sweep(exe, file, start, end, decoder, out);
    for (std::uint64_t at = start; at < end;) at = sweep.Step(at);
    return;
  }
  std::vector<TStretch> stretches(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    stretches[k].Start = start + (end - start) * k / count / kStretchAlign * kStretchAlign;
  }
  for (std::uint64_t k = 0; k < count; ++k) {
    stretches[k].Stop = k + 1 < count ? stretches[k + 1].Start : end;
  }
  std::vector<std::uint64_t> visited((end - start + 63) / 64);
  TInstructionDecoder decoder = DecoderFor(exe, sweeps);
  {
    std::atomic<std::uint64_t> next{0};
    const auto sweepLeft = [&](TInstructionDecoder& threadDecoder) {
      for (std::uint64_t k = next++; k < count; k = next++) {
        SweepStretch(exe, file, start, end, threadDecoder, stretches[k], visited);
      }
    };
    std::optional<TWorkers> own;
    TWorkers* workers = sweeps.Workers;
    if (workers == nullptr)
      workers = &own.emplace(static_cast<unsigned>(std::min(threads, count) - 1));
    std::vector<TJob<void>> others;
    for (std::uint64_t t = 1; t < std::min(threads, count); ++t) {
      others.push_back(workers->Start([&] {
        TInstructionDecoder mine = DecoderFor(exe, sweeps);
        sweepLeft(mine);
      }));
    }
    sweepLeft(decoder);
    for (TJob<void>& other : others) other.Get();
  }
  TCodeSweep walk(exe, file, start, end, decoder, out);
  std::size_t k = 0;
  for (std::uint64_t at = start; at < end;) {
    while (at >= stretches[k].Stop) ++k;
    const std::uint64_t bit = at - start;
    if ((visited[bit / 64] >> (bit % 64) & 1) == 0) {
      at = walk.Step(at);
      continue;
    }
    // The stretch's references before at came from instructions before at, and lie before it.
    const std::vector<TReference>& found = stretches[k].Found;
    const auto from = std::partition_point(found.begin(), found.end(),
                                           [&](const TReference& r) { return r.Offset < at; });
    out.insert(out.end(), from, found.end());
    at = stretches[k].Reached;
  }
}

}  // namespace

TInstructionDecoder LearnForms(const TExecutable& exe, std::string_view file,
                               std::uint64_t budget) {
  constexpr std::uint64_t kPlaces = 8;
  TInstructionDecoder decoder(exe.Wide());
  std::uint64_t code = 0;
  for (const TSection& section : exe.Sections) {
    if (section.Code) code += section.FileSize;
  }
  std::vector<TReference> found;
  for (const TSection& section : exe.Sections) {
    const std::uint64_t start = std::max(section.FileOffset, exe.HeaderSize);
    const std::uint64_t end = section.FileOffset + section.FileSize;
    if (!section.Code || start >= end) continue;
    // The section's share of the budget, at kPlaces places spread over it.
    const std::uint64_t piece = budget * (end - start) / code / kPlaces;
    for (std::uint64_t k = 0; k < kPlaces && piece > 0; ++k) {
      const std::uint64_t from = start + (end - start) * k / kPlaces;
      TCodeSweep sweep(exe, file, from, end, decoder, found);
      for (std::uint64_t at = from; at < std::min(end, from + piece);) at = sweep.Step(at);
      found.clear();
    }
  }
  return decoder;
}

std::vector<TReference> FindReferences(const TExecutable& exe, std::string_view file,
                                       const TSweeps& sweeps) {
  std::vector<TReference> relative;
  for (const TSection& section : exe.Sections) {
    if (!section.Code || section.FileSize == 0) continue;
    const std::uint64_t start = std::max(section.FileOffset, exe.HeaderSize);
    const std::uint64_t end = section.FileOffset + section.FileSize;
    if (start < end) SweepSection(exe, file, start, end, sweeps, relative);
  }
  const auto before = [](const TReference& a, const TReference& b) { return a.Offset < b.Offset; };
  // The sweeps find them in order but where sections overlap; no two share an offset then, so
  // sorting would leave them as they are.
  const bool ordered = std::adjacent_find(relative.begin(), relative.end(),
                                          [&](const TReference& a, const TReference& b) {
                                            return !before(a, b);
                                          }) == relative.end();
  if (!ordered) std::sort(relative.begin(), relative.end(), before);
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
