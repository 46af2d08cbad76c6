#pragma once
// SHA-256 of packages and installed files (OpenSSL), as lower-case hex.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellucid {

// The hash of a whole file, read in blocks; nullopt when it cannot be read, or when stop is
// set while it is read.
std::optional<std::string> Sha256FileHex(const std::filesystem::path& path,
                                         const std::atomic<bool>* stop = nullptr);

// Bytes as lower-case hex, as hashes and digests are written.
std::string LowerHex(std::string_view bytes);

// The hash of bytes in memory.
std::string Sha256Hex(std::string_view bytes);

// True when listed, a hash as the list gives it (any letter case), names the digest hex.
// A listed text that is no SHA-256 never matches.
bool SameSha256(std::string_view listed, std::string_view hex);

}  // namespace pellucid
