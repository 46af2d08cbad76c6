#pragma once
// Case-insensitive look-ups in directories that a run fills with thousands of files. Each
// directory is read once and then kept current from the kernel's change notices (inotify), so
// that a name which does not exist yet costs a look-up instead of a read of the directory,
// whoever creates, deletes or renames entries meanwhile.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace pellucid {

// The entry of dir whose name, in ASCII lower case, is folded; of several, the smallest, so
// that the choice does not depend on the directory's order. Empty when there is none or dir
// cannot be read. Reads the whole directory.
std::string ScanFolded(const std::filesystem::path& dir, const std::string& folded);

class TNameIndex {
 public:
  TNameIndex() = default;
  ~TNameIndex();
  TNameIndex(const TNameIndex&) = delete;
  TNameIndex& operator=(const TNameIndex&) = delete;

  // What ScanFolded answers, from the index of dir. Without change notices (none left, or
  // the directory cannot be watched) it scans.
  std::string Find(const std::filesystem::path& dir, const std::string& folded);

 private:
  // Folded name -> the entries spelled so.
  using TEntries = std::map<std::string, std::set<std::string>, std::less<>>;

  bool Open();
  void Disable();
  // Applies every notice queued so far.
  void Drain();
  void Apply(int watch, std::uint32_t mask, const std::string& name);

  int fd_ = -1;
  bool disabled_ = false;
  std::unordered_map<int, TEntries> dirs_;  // by watch; the directory a path names now
};

}  // namespace pellucid
