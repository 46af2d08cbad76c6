#pragma once
// Files that another program will trust (an unpacked binary, the upgrader, the help file,
// Client.ini) are written under a temporary name in their own folder, flushed to disk and
// renamed over their target: a reader finds the old file or the whole new one, never a part.
// A crash leaves only the temporary file, which the next run removes.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace pellucid {

// Every temporary file starts with this; no released file does.
inline constexpr std::string_view kAtomicTempPrefix = ".psync~";

class TAtomicFile {
 public:
  // Creates the temporary file beside target; throws std::filesystem::filesystem_error.
  explicit TAtomicFile(std::filesystem::path target);
  // Removes the temporary file unless Commit succeeded.
  ~TAtomicFile();
  TAtomicFile(const TAtomicFile&) = delete;
  TAtomicFile& operator=(const TAtomicFile&) = delete;

  const std::filesystem::path& Target() const { return target_; }
  // The file being written, for a writer that takes a path rather than Write; Commit flushes
  // what it holds.
  const std::filesystem::path& Temporary() const { return temporary_; }

  // Appends all of data; a full disk or any other failure throws filesystem_error.
  void Write(const void* data, std::size_t size);
  // The permission bits the target will have.
  void SetPermissions(std::filesystem::perms perms);
  // Flushes the data to disk and renames the file over the target. On failure it throws and
  // the target is as it was.
  void Commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// Copies source over target through a TAtomicFile, with the source's permission bits.
void CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes the temporary files that a run killed while writing left in directory; below it
// too when recursive. Only while no other run can be writing there.
void RemoveAtomicLeftovers(const std::filesystem::path& directory, bool recursive);

}  // namespace pellucid
