#pragma once
// The patches a list offers for one file: binary deltas from earlier releases' versions of it,
// each applying to one base. The HTTP list carries them in one tag per entry
// ("<Patches1>BASE SIZE HASH URL ...</Patches1>"), which readers that know only the entry
// fields and the hash tags pass over; the TCP list text never carries them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellucid {

inline constexpr std::string_view kPatchesTag = "Patches";

struct TListedPatch {
  std::string BaseHash;  // SHA-256 (hex) of the installed file it applies to
  std::uint64_t Size = 0;
  std::string PatchHash;  // SHA-256 (hex) of the patch itself
  std::string Url;        // absolute
};

// The tag's text: four blank-separated fields per patch. URLs hold no blank (the publisher
// percent-encodes them).
std::string PatchesTagText(const std::vector<TListedPatch>& patches);
// The patches of a tag's text; a group with a field that is no hash or no size is passed over,
// and so is an unfinished last group.
std::vector<TListedPatch> ReadPatchesTag(std::string_view text);

// The patch's file name beside the package, on the server and in the download directory alike:
// package "sub\a.dll.Zzip" with base hash "0123456789abcdef..." is
// "sub\a.dll.0123456789abcdef.patch". The TCP client asks for it by this name.
std::string PatchFileName(std::string_view packageName, std::string_view baseHash);

}  // namespace pellucid
