#include "sign/Sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace pellucid {

namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;
constexpr std::size_t kHexDigits = 64;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class TSha256Digest {
 public:
  TSha256Digest() : Context(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!Context || EVP_DigestInit_ex(Context.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  bool Update(const void* data, std::size_t size) {
    return EVP_DigestUpdate(Context.get(), data, size) == 1;
  }
  std::string FinalHex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(Context.get(), digest.data(), &size) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
    return LowerHex({reinterpret_cast<const char*>(digest.data()), size});
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> Context;
};

}  // namespace

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// A digest that cannot be set up or finished throws; it does not give nullopt.
std::optional<std::string> Sha256FileHex(const std::filesystem::path& path,
                                         const std::atomic<bool>* stop) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  TSha256Digest digest;
  std::vector<char> block(kReadBlock);
  while (in) {
    if (stop && stop->load()) return std::nullopt;
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The read that meets the end of the file sets the fail state, yet its gcount bytes still
    // belong to the hash; for an empty file that is zero bytes.
    if (!digest.Update(block.data(), static_cast<std::size_t>(in.gcount()))) return std::nullopt;
  }
  // The loop ends on a read error too; without this check the hash of a part would pass for the
  // whole.
  if (in.bad()) return std::nullopt;
  return digest.FinalHex();
}

std::string Sha256Hex(std::string_view bytes) {
  TSha256Digest digest;
  if (!digest.Update(bytes.data(), bytes.size())) throw std::runtime_error("SHA-256 failed");
  return digest.FinalHex();
}

bool SameSha256(std::string_view listed, std::string_view hex) {
  if (listed.size() != kHexDigits || hex.size() != kHexDigits) return false;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    // Only listed is folded, so hex must already be lower-case, as Hex writes it.
    if (LowerAscii(listed[i]) != hex[i]) return false;
  }
  return true;
}

}  // namespace pellucid
