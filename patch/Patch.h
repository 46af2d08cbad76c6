#pragma once
// Binary patches between two versions of one file: the suffix-array matching of bsdiff
// (libdivsufsort), its control, difference and extra streams compressed by libzstd or liblzma.
// Between two x86 executables of one kind (PE32, PE32+, ELF x86-64) the matching sees the code's
// references by what they point at, and the patch stores only the references it cannot
// predict.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellucid {

// A patch turns one exact base into one exact target. Every length the reader meets is checked
// against what is left of the patch and against the target size written in its header.
// Throws std::length_error for a target over kMaxPatchTarget or a base of 2 GiB or more.
std::string MakePatch(std::string_view base, std::string_view target);
// The same in the format every updater reads, the executables' construction aside.
std::string MakeLegacyPatch(std::string_view base, std::string_view target);

// FileError: ApplyPatchFile could not read the base or the patch, or write the target.
enum class TPatchError { None, NotAPatch, UnknownVersion, WrongBase, Damaged, TooLarge, FileError };
struct TPatchResult {
  TPatchError Error = TPatchError::None;
  std::string Detail;  // English, for logs
};

// Writes the target to out; on any error out's content is unspecified (the caller discards it).
TPatchResult ApplyPatch(std::string_view base, std::string_view patch, std::string& out);

// The same between files, for large targets: the base and the patch are mapped, and the target
// is written to out through a 1 MiB buffer, so memory never holds the target (but for an
// executable's, rebuilt whole before its references can be found). out is created or
// truncated and must be neither input; on any error its content is unspecified (the caller
// removes it). The inputs must not change while the call runs (they are mapped).
TPatchResult ApplyPatchFile(const std::filesystem::path& base, const std::filesystem::path& patch,
                            const std::filesystem::path& out);

// The size the header promises, checked only for the magic and version; nullopt when not a patch.
std::optional<std::uint64_t> PatchTargetSize(std::string_view patch);

// Largest target a patch may promise (refused as TooLarge beyond it): 1 GiB.
inline constexpr std::uint64_t kMaxPatchTarget = std::uint64_t{1} << 30;

}  // namespace pellucid
