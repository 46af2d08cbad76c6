// pellucidsync-publish RELEASE_DIR OUT_DIR --base-url URL
#include <cstdio>
#include <string>
#include <vector>

#include "tools/publish/Publisher.h"

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string baseUrl;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--base-url" && i + 1 < argc) {
      baseUrl = argv[++i];
    } else if (arg.starts_with("--base-url=")) {
      baseUrl = arg.substr(11);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2 || baseUrl.empty()) {
    std::fprintf(stderr, "usage: pellucidsync-publish RELEASE_DIR OUT_DIR --base-url URL\n");
    return 2;
  }
  try {
    const int count = pellucid::PublishRelease(positional[0], positional[1], baseUrl);
    std::printf("published %d files into %s/Download\n", count, positional[1].c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pellucidsync-publish: %s\n", e.what());
    return 1;
  }
  return 0;
}
