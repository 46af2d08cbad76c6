#pragma once
// Mounts that only this test process sees (mounting needs root). A namespace is left by the
// calling thread alone: enter it before the test starts threads, for only threads made
// afterwards share it.
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace pellucid::test {

// Mounts made afterwards stay invisible to the rest of the machine.
inline bool PrivateMounts() {
  static const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

// A tmpfs over dir, among the private mounts; size is its mount option ("size=40m").
// Unmounted when it goes.
class TSmallDisk {
 public:
  TSmallDisk(std::filesystem::path dir, const std::string& size) : dir_(std::move(dir)) {
    mounted_ = PrivateMounts() && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~TSmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace pellucid::test
