// The command line of Chromium's zucchini tool for the two commands the patch bench runs, over
// Zucchini's own library: base's files and command line stay out of the build.
//   zucchini -gen OLD NEW PATCH
//   zucchini -apply OLD PATCH NEW
// Files are mapped, as the original tool does, so that peak memory compares like for like.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "components/zucchini/buffer_view.h"
#include "components/zucchini/patch_reader.h"
#include "components/zucchini/patch_writer.h"
#include "components/zucchini/zucchini.h"

namespace {

class TMappedFile {
 public:
  // Maps a file to read, or creates one of a given size to write.
  TMappedFile(const char* path, std::optional<std::size_t> writeSize) {
    const int fd =
        writeSize ? ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0644) : ::open(path, O_RDONLY);
    if (fd < 0) return;
    struct stat info {};
    if (writeSize) {
      if (::ftruncate(fd, static_cast<off_t>(*writeSize)) != 0) {
        ::close(fd);
        return;
      }
      Size = *writeSize;
    } else {
      ::fstat(fd, &info);
      Size = static_cast<std::size_t>(info.st_size);
    }
    Valid = true;
    if (Size > 0) {
      Data = ::mmap(nullptr, Size, writeSize ? PROT_READ | PROT_WRITE : PROT_READ,
                    writeSize ? MAP_SHARED : MAP_PRIVATE, fd, 0);
      Valid = Data != MAP_FAILED;
    }
    ::close(fd);
  }
  ~TMappedFile() {
    if (Valid && Size > 0) ::munmap(Data, Size);
  }
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;

  bool IsValid() const { return Valid; }
  zucchini::ConstBufferView Region() const {
    return {static_cast<const std::uint8_t*>(Data), Size};
  }
  zucchini::MutableBufferView Writable() const { return {static_cast<std::uint8_t*>(Data), Size}; }

 private:
  void* Data = nullptr;
  std::size_t Size = 0;
  bool Valid = false;
};

int Generate(const char* oldPath, const char* newPath, const char* patchPath) {
  const TMappedFile oldFile(oldPath, std::nullopt);
  const TMappedFile newFile(newPath, std::nullopt);
  if (!oldFile.IsValid() || !newFile.IsValid()) return zucchini::status::kStatusFileReadError;
  zucchini::EnsemblePatchWriter writer(oldFile.Region(), newFile.Region());
  const zucchini::status::Code result =
      zucchini::GenerateBuffer(oldFile.Region(), newFile.Region(), &writer);
  if (result != zucchini::status::kStatusSuccess) return result;
  const TMappedFile patchFile(patchPath, writer.SerializedSize());
  if (!patchFile.IsValid()) return zucchini::status::kStatusFileWriteError;
  return writer.SerializeInto(patchFile.Writable()) ? zucchini::status::kStatusSuccess
                                                    : zucchini::status::kStatusPatchWriteError;
}

int Apply(const char* oldPath, const char* patchPath, const char* newPath) {
  const TMappedFile patchFile(patchPath, std::nullopt);
  if (!patchFile.IsValid()) return zucchini::status::kStatusFileReadError;
  const std::optional<zucchini::EnsemblePatchReader> reader =
      zucchini::EnsemblePatchReader::Create(patchFile.Region());
  if (!reader) return zucchini::status::kStatusPatchReadError;
  const TMappedFile oldFile(oldPath, std::nullopt);
  if (!oldFile.IsValid()) return zucchini::status::kStatusFileReadError;
  const TMappedFile newFile(newPath, reader->header().new_size);
  if (!newFile.IsValid()) return zucchini::status::kStatusFileWriteError;
  return zucchini::ApplyBuffer(oldFile.Region(), *reader, newFile.Writable());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "-gen") == 0) return Generate(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "-apply") == 0) return Apply(argv[2], argv[3], argv[4]);
  std::cerr << "usage: " << argv[0] << " -gen OLD NEW PATCH | -apply OLD PATCH NEW\n";
  return zucchini::status::kStatusInvalidParam;
}
