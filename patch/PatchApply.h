#pragma once
// The reading half of a patch, shared by the in-memory and the file form of ApplyPatch.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "patch/Patch.h"

namespace pellucid {

// Where the rebuilt target goes, a piece of at most kPiece bytes at a time.
class TTargetSink {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  virtual ~TTargetSink() = default;
  // Room for size bytes at the end of what was written.
  virtual char* Room(std::size_t size) = 0;
  virtual void Wrote(std::size_t size) = 0;
  // Hands on size bytes held elsewhere, after what was written; by default copied into Room.
  virtual void Write(const char* bytes, std::size_t size);
};

// Checks the header and the identity of the base, asks sinkFor for a sink once the target size
// is known to be within the limit, and rebuilds the target into it.
TPatchResult ApplyTo(std::string_view base, std::string_view patch,
                     const std::function<TTargetSink&(std::uint64_t)>& sinkFor);

}  // namespace pellucid
