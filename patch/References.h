#pragma once
// The references of an executable's code and data: rel32 operands of calls, jumps and
// conditional jumps and RIP-relative operands, found by decoding each code section from its
// start, and the pointers its base-relocation table names. Where references lie never depends
// on the bytes of the references themselves, so a file whose reference bytes were rewritten
// has its references in the same places.
#include <cstdint>
#include <string_view>
#include <vector>

#include "patch/Executable.h"
#include "patch/Instructions.h"
#include "patch/Workers.h"

namespace pellucid {

struct TReference {
  std::uint32_t Offset = 0;  // in the file
  std::uint8_t Width = 4;    // bytes: 4, or 8 for a PE32+ pointer
  // Relative: the target counts from the instruction's end, Tail bytes after the operand's
  // start; absolute: the target is the value less the image base.
  std::uint8_t Tail = 0;
  bool Relative = false;

  bool operator==(const TReference&) const = default;
};

// How a code section is swept: on this many threads (one of them the caller's; with Workers,
// theirs beside the caller's), in up to StretchesPerThread stretches per thread of at least
// MinStretch bytes each, which the threads take in turn; each thread's decoder may start from
// the forms another learnt (checked for its mode). The references are the same whatever the
// split.
struct TSweeps {
  unsigned Threads = 1;
  unsigned StretchesPerThread = 8;
  std::uint64_t MinStretch = 16 * 1024;
  const TInstructionDecoder* Forms = nullptr;
  TWorkers* Workers = nullptr;
};

// A decoder that learnt the forms of up to budget bytes of the code of exe, swept at a few
// places spread over it: a file's code shares most of its forms with the file it was rebuilt
// from.
TInstructionDecoder LearnForms(const TExecutable& exe, std::string_view file, std::uint64_t budget);

std::vector<TReference> FindReferences(const TExecutable& exe, std::string_view file,
                                       const TSweeps& sweeps = {});

// The addresses an ELF file's relocation table holds: the place and the addend of each relative
// relocation, in table order. They name the slots, so a reader sets them before it looks for
// the references.
std::vector<TReference> TableReferences(const TExecutable& exe, std::string_view file);

// The value a reference holds in file (Width bytes, little-endian).
std::uint64_t ReferenceValue(std::string_view file, const TReference& reference);
void SetReferenceValue(char* file, const TReference& reference, std::uint64_t value);

// What the reference points at, as an address relative to the image base (modulo 2^64).
std::uint64_t TargetOf(const TExecutable& exe, const TReference& reference, std::uint64_t value);
// The value that makes the reference point at target.
std::uint64_t ValueFor(const TExecutable& exe, const TReference& reference, std::uint64_t target);

}  // namespace pellucid
