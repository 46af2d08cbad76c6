#pragma once
// Blocks of a megabyte and more in transparent huge pages where the system allows them: a
// fresh block is then faulted in 2 MiB at a time instead of 4 KiB, which on the reader's paths
// of a few milliseconds saves a tenth of the time.
#include <lzma.h>

#include <cstddef>
#include <cstdlib>

namespace pellucid {

// At least size bytes, to be freed by std::free; nullptr when there is no memory.
void* AllocateLarge(std::size_t size);

struct TFreeLarge {
  void operator()(char* block) const { std::free(block); }
};

// liblzma's allocations (its dictionary is the large one) through AllocateLarge.
extern const lzma_allocator kLargeBlocks;

}  // namespace pellucid
