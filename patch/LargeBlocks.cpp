#include "patch/LargeBlocks.h"

#include <sys/mman.h>

namespace pellucid {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLarge = std::size_t{1} << 20;

void* Allocate(void*, std::size_t count, std::size_t size) {
  return count != 0 && size > static_cast<std::size_t>(-1) / count ? nullptr
                                                                   : AllocateLarge(count * size);
}

void Free(void*, void* block) { std::free(block); }

}  // namespace

const lzma_allocator kLargeBlocks{Allocate, Free, nullptr};

void* AllocateLarge(std::size_t size) {
  if (size < kLarge) return std::malloc(size);
  if (size > static_cast<std::size_t>(-1) - kHugePage) return nullptr;
  // Whole huge pages, so that the block's last piece is not left in small ones.
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* block = nullptr;
  if (::posix_memalign(&block, kHugePage, rounded) != 0) return nullptr;
  // Only advice: where the system gives no huge pages the block is faulted as any other.
  ::madvise(block, rounded, MADV_HUGEPAGE);
  return block;
}

}  // namespace pellucid
