/*
 * Keeps one process-wide table of calls, filled with the real ones on first use.
 */
#include "toolkit/FileCalls.h"

#include <unistd.h>

#include <cstdio>

namespace pellucid {

TFileCalls& FileCalls() {
  static TFileCalls calls{::write, ::fsync, std::rename};
  return calls;
}

}  // namespace pellucid
