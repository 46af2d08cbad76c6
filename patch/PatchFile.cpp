// ApplyPatch between files: POSIX mappings for the inputs, plain writes for the output.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "patch/Patch.h"
#include "patch/PatchApply.h"

namespace pellucid {

namespace {

std::string SystemError(const char* what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

class TDescriptor {
 public:
  explicit TDescriptor(int fd) : Fd(fd) {}
  ~TDescriptor() {
    if (Fd >= 0) ::close(Fd);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return Fd; }
  // Closes now, so that a late write error is seen; false with errno set when it fails.
  bool Close() {
    const int fd = Fd;
    Fd = -1;
    return ::close(fd) == 0;
  }

 private:
  int Fd;
};

// A whole file mapped read-only; Error() says why it is not.
class TMappedInput {
 public:
  explicit TMappedInput(const std::filesystem::path& path) {
    const TDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0) {
      Failure = SystemError("cannot open", path);
      return;
    }
    Size = static_cast<std::size_t>(info.st_size);
    if (Size == 0) return;
    Data = ::mmap(nullptr, Size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    if (Data == MAP_FAILED) {
      Data = nullptr;
      Failure = SystemError("cannot map", path);
    }
  }
  ~TMappedInput() {
    if (Data != nullptr) ::munmap(Data, Size);
  }
  TMappedInput(const TMappedInput&) = delete;
  TMappedInput& operator=(const TMappedInput&) = delete;

  const std::string& Error() const { return Failure; }
  std::string_view View() const {
    return Data == nullptr ? std::string_view() : std::string_view(static_cast<char*>(Data), Size);
  }

 private:
  void* Data = nullptr;
  std::size_t Size = 0;
  std::string Failure;
};

// The target written through one buffer; after the first failed write the rest is dropped and
// Error() says what failed.
class TFileSink : public TTargetSink {
 public:
  // No larger than the target, so that a small target costs no more than its own size.
  TFileSink(int fd, const std::filesystem::path& path, std::uint64_t targetSize)
      : Fd(fd),
        Path(path),
        Size(static_cast<std::size_t>(std::min<std::uint64_t>(targetSize, kPiece))),
        Buffer(new char[Size]) {}

  char* Room(std::size_t size) override {
    if (Used + size > Size) Flush();
    return Buffer.get() + Used;
  }
  void Wrote(std::size_t size) override { Used += size; }
  // Straight from the caller's memory: a target rebuilt whole is not copied again.
  void Write(const char* bytes, std::size_t size) override {
    Flush();
    WriteOut(bytes, size);
  }

  // Writes what is buffered; false once any write failed.
  bool Flush() {
    WriteOut(Buffer.get(), Used);
    Used = 0;
    return Failure.empty();
  }
  const std::string& Error() const { return Failure; }

 private:
  void WriteOut(const char* bytes, std::size_t size) {
    for (std::size_t done = 0; done < size && Failure.empty();) {
      const ssize_t n = ::write(Fd, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Failure = SystemError("cannot write", Path);
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }

  int Fd;
  std::filesystem::path Path;
  std::size_t Size;
  std::unique_ptr<char[]> Buffer;
  std::size_t Used = 0;
  std::string Failure;
};

TPatchResult FileError(std::string detail) { return {TPatchError::FileError, std::move(detail)}; }

}  // namespace

TPatchResult ApplyPatchFile(const std::filesystem::path& base, const std::filesystem::path& patch,
                            const std::filesystem::path& out) {
  const TMappedInput baseFile(base);
  if (!baseFile.Error().empty()) return FileError(baseFile.Error());
  const TMappedInput patchFile(patch);
  if (!patchFile.Error().empty()) return FileError(patchFile.Error());
  // Truncating a mapped input would pull the pages from under the reader.
  std::error_code error;
  if (std::filesystem::equivalent(out, base, error) ||
      std::filesystem::equivalent(out, patch, error)) {
    return FileError("the output " + out.string() + " is one of the inputs");
  }
  TDescriptor fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.Get() < 0) return FileError(SystemError("cannot create", out));
  std::optional<TFileSink> sink;
  TPatchResult result =
      ApplyTo(baseFile.View(), patchFile.View(), [&](std::uint64_t targetSize) -> TTargetSink& {
        return sink.emplace(fd.Get(), out, targetSize);
      });
  if (result.Error != TPatchError::None) return result;
  if (sink && !sink->Flush()) return FileError(sink->Error());
  if (!fd.Close()) return FileError(SystemError("cannot write", out));
  return result;
}

}  // namespace pellucid
