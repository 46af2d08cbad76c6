#pragma once
// Turns a release folder into what an update server offers: Download/update.txt and one
// zlib package (".Zzip") per file.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace pellucid {

struct TPublishError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Publishes releaseDir into outDir/Download. Raises TPublishError with a message naming the
// file when something cannot be read or written; the list is then left as it was.
// Returns the number of files published.
int PublishRelease(const std::filesystem::path& releaseDir, const std::filesystem::path& outDir,
                   std::string baseUrl);

}  // namespace pellucid
