#pragma once
#include <sys/wait.h>

// Key pairs made by Debian's minisign for the tests, and small file helpers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "sign/Minisign.h"

namespace pellucid::test {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The exit status of a shell command, its output discarded.
inline int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A key pair made by minisign itself; an encrypted one when password is not empty.
struct TMinisignKey {
  explicit TMinisignKey(const fs::path& dir, const std::string& password = {})
      : Public(dir / "key.pub"), Secret(dir / "key.sec") {
    const std::string make =
        std::string(MINISIGN_EXECUTABLE) + " -G -p " + Quoted(Public) + " -s " + Quoted(Secret);
    const int status =
        password.empty() ? Shell(make + " -W")
                         : Shell("printf '%s\\n%s\\n' " + password + " " + password + " | " + make);
    if (status != 0) throw std::runtime_error("minisign -G failed");
  }
  TSecretKey Read(const std::string& password = {}) const {
    return ReadSecretKey(ReadAll(Secret), [&] { return password; });
  }
  fs::path Public;
  fs::path Secret;
};

}  // namespace pellucid::test
