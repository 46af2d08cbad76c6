#pragma once
// SHA-256 of packages and installed files (OpenSSL), as lower-case hex.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellucid {

class TSha256Digest;

// The hash of a whole file, read in blocks; nullopt when it cannot be read.
std::optional<std::string> Sha256FileHex(const std::filesystem::path& path);

// True when listed, a hash as the list gives it (any letter case), names the digest hex.
// A listed text that is no SHA-256 never matches.
bool SameSha256(std::string_view listed, std::string_view hex);

// Hashes bytes on a thread of its own while the caller goes on receiving the next ones.
class TSha256Stream {
 public:
  TSha256Stream();
  ~TSha256Stream();
  TSha256Stream(const TSha256Stream&) = delete;
  TSha256Stream& operator=(const TSha256Stream&) = delete;

  // Copies the bytes; waits only when the hashing lags far behind.
  void Add(const char* data, std::size_t size);
  // A block of size bytes to fill in place, saving the copy Add makes; Commit hands its first
  // used bytes to the hashing. Waits only when the hashing lags far behind.
  std::span<char> NextBlock(std::size_t size);
  void Commit(std::size_t used);
  // Waits for every byte added and gives the digest. Call once.
  std::string FinishHex();

 private:
  void Work();

  std::unique_ptr<TSha256Digest> digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  struct TBlock {
    std::vector<char> Bytes;  // never shrinks, so refilling a block costs no clearing
    std::size_t Used = 0;
  };
  std::deque<TBlock> pending_;
  std::vector<TBlock> spare_;
  TBlock lent_;             // the block NextBlock gave out, until Commit
  std::size_t blocks_ = 0;  // pending, spare and in the worker's hands
  bool finishing_ = false;
  bool failed_ = false;
  std::thread worker_;
};

}  // namespace pellucid
