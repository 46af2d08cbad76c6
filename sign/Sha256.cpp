#include "sign/Sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

namespace pellucid {

namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;
// Blocks the stream may hold; beyond that Add waits for the hashing.
constexpr std::size_t kMaxBlocks = 32;
constexpr std::size_t kHexDigits = 64;

std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 15]);
  }
  return text;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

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
    return Hex(digest.data(), size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> Context;
};

std::optional<std::string> Sha256FileHex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  TSha256Digest digest;
  std::vector<char> block(kReadBlock);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (!digest.Update(block.data(), static_cast<std::size_t>(in.gcount()))) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return digest.FinalHex();
}

bool SameSha256(std::string_view listed, std::string_view hex) {
  if (listed.size() != kHexDigits || hex.size() != kHexDigits) return false;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    if (LowerAscii(listed[i]) != hex[i]) return false;
  }
  return true;
}

TSha256Stream::TSha256Stream()
    : digest_(std::make_unique<TSha256Digest>()), worker_([this] { Work(); }) {}

TSha256Stream::~TSha256Stream() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void TSha256Stream::Add(const char* data, std::size_t size) {
  const std::span<char> block = NextBlock(size);
  std::copy(data, data + size, block.begin());
  Commit(size);
}

std::span<char> TSha256Stream::NextBlock(std::size_t size) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !spare_.empty() || blocks_ < kMaxBlocks; });
    if (!spare_.empty()) {
      lent_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      ++blocks_;
    }
  }
  if (lent_.Bytes.size() < size) lent_.Bytes.resize(size);
  return {lent_.Bytes.data(), size};
}

void TSha256Stream::Commit(std::size_t used) {
  lent_.Used = std::min(used, lent_.Bytes.size());
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(lent_));
  }
  changed_.notify_all();
}

std::string TSha256Stream::FinishHex() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  worker_.join();
  if (failed_) throw std::runtime_error("SHA-256 failed");
  return digest_->FinalHex();
}

void TSha256Stream::Work() {
  for (;;) {
    TBlock block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !pending_.empty() || finishing_; });
      if (pending_.empty()) return;
      block = std::move(pending_.front());
      pending_.pop_front();
    }
    const bool updated = digest_->Update(block.Bytes.data(), block.Used);
    {
      std::lock_guard lock(mutex_);
      failed_ = failed_ || !updated;
      spare_.push_back(std::move(block));
    }
    changed_.notify_all();
  }
}

}  // namespace pellucid
