#pragma once
// The file system calls of the atomic write go through a table that tests replace, to see
// their order and to make one of them fail, as no kill or full disk can show.
#include <sys/types.h>

#include <cstddef>

namespace pellucid {

struct TFileCalls {
  ssize_t (*Write)(int fd, const void* buffer, std::size_t size);
  int (*Fsync)(int fd);  // of a file or of a folder
  int (*Rename)(const char* from, const char* to);
};

// The table in use; tests swap entries and restore them.
TFileCalls& FileCalls();

}  // namespace pellucid
