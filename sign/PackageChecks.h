#pragma once
// Finished packages checked against their listed SHA-256 on a thread of their own, so that
// the hashing runs beside the next transfer and the pause before unpacking instead of after
// each transfer; the unpacking waits for the verdicts.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellucid {

class TPackageChecks {
 public:
  struct TCheck {
    std::size_t Index = 0;  // the entry's place in the list
    std::filesystem::path Package;
    std::string ListedHash;
    bool Matches = false;  // the package could be read and has the listed hash
  };

  TPackageChecks() = default;
  // Stops a hashing under way and waits for the thread.
  ~TPackageChecks();
  TPackageChecks(const TPackageChecks&) = delete;
  TPackageChecks& operator=(const TPackageChecks&) = delete;

  void Add(std::size_t index, std::filesystem::path package, std::string listedHash);
  // True while the package of the entry at index waits for its verdict or holds one not yet
  // handed over.
  bool Holds(std::size_t index) const;
  // Once every check added has its verdict, hands them over in the order added; nothing while
  // one is still being hashed. Never waits, so the run polls it.
  std::optional<std::vector<TCheck>> TakeIfSettled();

 private:
  void Work();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TCheck> waiting_;  // the first one is the one being hashed
  std::vector<TCheck> done_;
  std::atomic<bool> stop_{false};
  std::thread worker_;  // started by the first Add
};

}  // namespace pellucid
