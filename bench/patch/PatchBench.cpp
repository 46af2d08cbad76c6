// Patches between real builds, ours (both formats) against Debian's bsdiff and xdelta3 (-9 with
// LZMA) and against zstd's own
// reference-prefix mode (the other construction libzstd offers): for each pair of files the
// patch size, the time to make it, and the time and peak memory to apply it, each tool run as
// its own process and measured the same way: CPU time (user and system) and peak RSS from
// wait4, and the wall times of the make and the apply beside. The speeds are given per CPU
// second, which other work on a shared machine distorts less, and per wall second, which the
// apply's threads shorten.
// With ZUCCHINI naming a program (zucchini.sh builds Chromium's), Zucchini is a peer twice:
// "zucchini" with its patch through xz -9e (its make and apply include xz's time) and
// "zuc-raw" without.
//   pellucidsync_bench_patch SCRATCH_DIR OLD NEW [OLD NEW ...]
// The program also runs itself as ours: --make OLD NEW PATCH (the second format),
// --make-legacy OLD NEW PATCH (the first) and --apply OLD PATCH OUT.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "patch/Patch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The apply runs this many times and the lowest times are kept, while its peak memory keeps the
// highest. The make runs once.
constexpr int kApplyRounds = 3;

// A whole file, mapped read-only: the pages count in the peak memory only once touched.
class TMappedFile {
 public:
  explicit TMappedFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    struct stat info {};
    ::fstat(fd, &info);
    Size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file stays unmapped with Data null, and the
    // destructor tests Size in the same way. The mapping does not depend on the descriptor, which
    // can be closed right after.
    if (Size > 0) {
      Data = ::mmap(nullptr, Size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (Data == MAP_FAILED) throw std::runtime_error("cannot map " + path.string());
    }
    ::close(fd);
  }
  ~TMappedFile() {
    if (Size > 0) ::munmap(Data, Size);
  }
  // A copy would unmap the same pages a second time.
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;
  // The view is valid while this object lives, so MakeMode keeps both files in named variables
  // until MakePatch has returned.
  std::string_view View() const { return {static_cast<const char*>(Data), Size}; }

 private:
  void* Data = nullptr;
  std::size_t Size = 0;
};

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Covers a failed open too: a stream that did not open is already in its error state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int MakeMode(const fs::path& base, const fs::path& target, const fs::path& patch, bool legacy) {
  const TMappedFile baseFile(base);
  const TMappedFile targetFile(target);
  WriteFile(patch, legacy ? pellucid::MakeLegacyPatch(baseFile.View(), targetFile.View())
                          : pellucid::MakePatch(baseFile.View(), targetFile.View()));
  return 0;
}

// CPU time of the whole process, its threads together, since it started. Callers use the
// difference of two readings: 1 s and 500,000,000 ns read as 1.5.
double CpuNow() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Prints the CPU and the wall seconds of the library call alone, without the start of the
// process.
int ApplyMode(const fs::path& base, const fs::path& patch, const fs::path& out) {
  const double start = CpuNow();
  const auto wallStart = Clock::now();
  const pellucid::TPatchResult result = pellucid::ApplyPatchFile(base, patch, out);
  const double seconds = CpuNow() - start;
  const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
  if (result.Error != pellucid::TPatchError::None) {
    std::cerr << result.Detail << "\n";
    return 1;
  }
  std::cout << seconds << " " << wall << "\n";
  return 0;
}

// Run fills this by position, so the order of the fields matters: wall, CPU, peak.
struct TRun {
  double WallSeconds = 0;
  double CpuSeconds = 0;
  double PeakMiB = 0;
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs a program to its end, its standard output into output; throws when it fails.
TRun Run(const std::vector<std::string>& argv, const fs::path& output = "/dev/null") {
  // The pointers borrow from argv, which outlives the fork, and execvp needs the closing null to
  // find the end of the list.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The clock starts before the fork, so the wall time includes creating the process and loading
  // the program.
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard input is empty so that no tool can wait for the terminal. Standard error is left as
    // it is, so a tool's own message still reaches the user. If the program cannot be started, the
    // child ends with 127 and the parent reports it as failed.
    const int null = ::open("/dev/null", O_RDWR);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  // wait4 gives the usage of this one child. getrusage with RUSAGE_CHILDREN would give the largest
  // peak of the children waited for so far, and a small tool would inherit the figure of a bigger
  // one before it.
  rusage usage{};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  // Linux reports ru_maxrss in KiB, so 51200 becomes 50 MiB.
  TRun run{std::chrono::duration<double>(Clock::now() - start).count(),
           Seconds(usage.ru_utime) + Seconds(usage.ru_stime),
           static_cast<double>(usage.ru_maxrss) / 1024.0};
  // The exit code has a meaning only after a normal exit, so that is tested first; a tool ended by
  // a signal counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed");
  }
  return run;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  // With both ends given, std::equal also requires equal lengths, so an output that is merely the
  // beginning of the target does not pass.
  return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

// Make and Apply are plain function pointers, so the lambdas in Tools cannot capture anything;
// what they need beyond their arguments comes from Self and ZstdLong.
struct TTool {
  std::string Name;
  // The commands for a base, a target, a patch and an output file.
  std::vector<std::string> (*Make)(const std::string&, const std::string&, const std::string&);
  std::vector<std::string> (*Apply)(const std::string&, const std::string&, const std::string&);
};

std::string Self;
std::string ZstdLong;  // --long=N with a window that covers the largest file
std::string Zucchini;  // the peer's program, or empty when it is left out

// Zucchini through xz: $0 is the program, and the raw patch lies in a file beside the patch
// (or the output) while it is made (or applied).
constexpr const char* kZucchiniMakeXz =
    R"("$0" -gen "$1" "$2" "$3.raw" && xz -9e -c "$3.raw" >"$3" && rm "$3.raw")";
constexpr const char* kZucchiniApplyXz =
    R"(xz -dc "$2" >"$3.patch" && "$0" -apply "$1" "$3.patch" "$3"; s=$?; )"
    R"(rm -f "$3.patch"; exit $s)";

std::vector<TTool> ZucchiniTools() {
  return {
      {"zucchini",
       [](const std::string& b, const std::string& t, const std::string& p) {
         return std::vector<std::string>{"sh", "-c", kZucchiniMakeXz, Zucchini, b, t, p};
       },
       [](const std::string& b, const std::string& p, const std::string& o) {
         return std::vector<std::string>{"sh", "-c", kZucchiniApplyXz, Zucchini, b, p, o};
       }},
      {"zuc-raw",
       [](const std::string& b, const std::string& t, const std::string& p) {
         return std::vector<std::string>{Zucchini, "-gen", b, t, p};
       },
       [](const std::string& b, const std::string& p, const std::string& o) {
         return std::vector<std::string>{Zucchini, "-apply", b, p, o};
       }},
  };
}

std::vector<TTool> AllTools() {
  std::vector<TTool> tools = {
      {"ours",
       [](const std::string& b, const std::string& t, const std::string& p) {
         return std::vector<std::string>{Self, "--make", b, t, p};
       },
       [](const std::string& b, const std::string& p, const std::string& o) {
         return std::vector<std::string>{Self, "--apply", b, p, o};
       }},
      {"ours-v1",
       [](const std::string& b, const std::string& t, const std::string& p) {
         return std::vector<std::string>{Self, "--make-legacy", b, t, p};
       },
       [](const std::string& b, const std::string& p, const std::string& o) {
         return std::vector<std::string>{Self, "--apply", b, p, o};
       }},
      {"bsdiff",
       [](const std::string& b, const std::string& t, const std::string& p) {
         return std::vector<std::string>{"bsdiff", b, t, p};
       },
       [](const std::string& b, const std::string& p, const std::string& o) {
         return std::vector<std::string>{"bspatch", b, o, p};
       }},
      {"xdelta3",
       [](const std::string& b, const std::string& t, const std::string& p) {
         return std::vector<std::string>{"xdelta3", "-e", "-9", "-S", "lzma", "-f", "-s", b, t, p};
       },
       [](const std::string& b, const std::string& p, const std::string& o) {
         return std::vector<std::string>{"xdelta3", "-d", "-f", "-s", b, p, o};
       }},
      {"zstd-ref",
       [](const std::string& b, const std::string& t, const std::string& p) {
         return std::vector<std::string>{"zstd", "-q", "-f", "-19", ZstdLong, "--patch-from=" + b,
                                         t,      "-o", p};
       },
       [](const std::string& b, const std::string& p, const std::string& o) {
         return std::vector<std::string>{"zstd", "-q", "-d", "-f", ZstdLong, "--patch-from=" + b,
                                         p,      "-o", o};
       }},
  };
  if (!Zucchini.empty()) {
    const std::vector<TTool> peers = ZucchiniTools();
    tools.insert(tools.end(), peers.begin(), peers.end());
  }
  return tools;
}

const std::vector<TTool>& Tools() {
  static const std::vector<TTool> tools = AllTools();
  return tools;
}

struct TMeasure {
  std::uintmax_t PatchBytes = 0;
  double MakeSeconds = 0;  // CPU
  double MakeWallSeconds = 0;
  double MakeMiB = 0;
  double ApplySeconds = 0;  // CPU, the best of the rounds
  double ApplyWallSeconds = 0;
  double ApplyMiB = 0;
  double BeyondMiB = 0;        // ApplyMiB less the sizes of base and target
  double CallSeconds = 0;      // CPU of ApplyPatchFile alone (ours only), the best of the rounds
  double CallWallSeconds = 0;  // its wall time, the best of the rounds
};

TMeasure Measure(const TTool& tool, const fs::path& base, const fs::path& target,
                 const fs::path& scratch) {
  const fs::path patch = scratch / (tool.Name + ".patch");
  const fs::path out = scratch / (tool.Name + ".out");
  TMeasure m;
  const TRun make = Run(tool.Make(base, target, patch));
  m.MakeSeconds = make.CpuSeconds;
  m.MakeWallSeconds = make.WallSeconds;
  m.MakeMiB = make.PeakMiB;
  m.PatchBytes = fs::file_size(patch);
  m.ApplySeconds = 1e30;
  m.ApplyWallSeconds = 1e30;
  for (int round = 0; round < kApplyRounds; ++round) {
    fs::remove(out);
    const fs::path printed = scratch / (tool.Name + ".stdout");
    const TRun apply = Run(tool.Apply(base, patch, out), printed);
    if (tool.Name.starts_with("ours")) {
      double call = 0;
      double callWall = 0;
      std::ifstream(printed) >> call >> callWall;
      m.CallSeconds = m.CallSeconds > 0 ? std::min(m.CallSeconds, call) : call;
      m.CallWallSeconds = m.CallWallSeconds > 0 ? std::min(m.CallWallSeconds, callWall) : callWall;
    }
    m.ApplySeconds = std::min(m.ApplySeconds, apply.CpuSeconds);
    m.ApplyWallSeconds = std::min(m.ApplyWallSeconds, apply.WallSeconds);
    m.ApplyMiB = std::max(m.ApplyMiB, apply.PeakMiB);
  }
  const auto filesBytes = static_cast<double>(fs::file_size(base) + fs::file_size(target));
  m.BeyondMiB = m.ApplyMiB - filesBytes / 1024.0 / 1024.0;
  if (!SameFile(out, target))
    throw std::runtime_error(tool.Name + " did not rebuild " + target.string());
  fs::remove(out);
  fs::remove(patch);
  return m;
}

void PrintRow(const std::string& file, const std::string& tool, std::uintmax_t targetBytes,
              const TMeasure& m) {
  const double megabytes = static_cast<double>(targetBytes) / 1e6;
  const auto speed = [&](double seconds) {
    return seconds > 0 ? std::to_string(static_cast<long>(megabytes / seconds)) : "-";
  };
  std::printf(
      "%-30s %-8s %11ju %6.2f%% %7.2f %7.2f %7.1f %7.3f %7.0f %7s %7.3f %7.0f %7s %7.1f %7.1f\n",
      file.c_str(), tool.c_str(), m.PatchBytes,
      100.0 * static_cast<double>(m.PatchBytes) / static_cast<double>(targetBytes), m.MakeSeconds,
      m.MakeWallSeconds, m.MakeMiB, m.ApplySeconds, megabytes / m.ApplySeconds,
      speed(m.CallSeconds).c_str(), m.ApplyWallSeconds, megabytes / m.ApplyWallSeconds,
      speed(m.CallWallSeconds).c_str(), m.ApplyMiB, m.BeyondMiB);
}

int Compare(const fs::path& scratch, const std::vector<fs::path>& files) {
  std::uintmax_t largest = 1;
  for (const fs::path& f : files) largest = std::max(largest, fs::file_size(f));
  ZstdLong = "--long=" +
             std::to_string(std::max(
                 10, static_cast<int>(std::ceil(std::log2(static_cast<double>(largest)))) + 1));
  fs::create_directories(scratch);
  std::printf(
      "make s, apply s: CPU seconds of the tool's process; make w: the make's wall time; MB/s:\n"
      "output per CPU second of the process; call: MB/s of output per CPU second of the\n"
      "ApplyPatchFile call in it; wall: the apply's wall seconds; w MB/s, w call: the same speeds\n"
      "per wall second; MiB: peak RSS; beyond: the apply's peak RSS less both files' sizes\n");
  std::printf("%-30s %-8s %11s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n",
              "file (old -> new)", "tool", "patch", "of new", "make s", "make w", "MiB", "apply s",
              "MB/s", "call", "wall", "w MB/s", "w call", "MiB", "beyond");
  std::vector<TMeasure> totals(Tools().size());
  std::uintmax_t totalTarget = 0;
  for (std::size_t i = 0; i + 1 < files.size(); i += 2) {
    const fs::path& base = files[i];
    const fs::path& target = files[i + 1];
    const std::uintmax_t targetBytes = fs::file_size(target);
    totalTarget += targetBytes;
    const std::string name = target.filename().string() + " " +
                             std::to_string(fs::file_size(base) >> 10) + "K->" +
                             std::to_string(targetBytes >> 10) + "K";
    for (std::size_t t = 0; t < Tools().size(); ++t) {
      const TMeasure m = Measure(Tools()[t], base, target, scratch);
      PrintRow(name, Tools()[t].Name, targetBytes, m);
      std::fflush(stdout);
      totals[t].PatchBytes += m.PatchBytes;
      totals[t].MakeSeconds += m.MakeSeconds;
      totals[t].MakeWallSeconds += m.MakeWallSeconds;
      totals[t].MakeMiB = std::max(totals[t].MakeMiB, m.MakeMiB);
      totals[t].ApplySeconds += m.ApplySeconds;
      totals[t].ApplyWallSeconds += m.ApplyWallSeconds;
      totals[t].CallSeconds += m.CallSeconds;
      totals[t].CallWallSeconds += m.CallWallSeconds;
      totals[t].ApplyMiB = std::max(totals[t].ApplyMiB, m.ApplyMiB);
      totals[t].BeyondMiB = std::max(totals[t].BeyondMiB, m.BeyondMiB);
    }
  }
  std::printf("-- total: sizes and times summed, MiB the largest peak, beyond the largest\n");
  for (std::size_t t = 0; t < Tools().size(); ++t) {
    PrintRow("total", Tools()[t].Name, totalTarget, totals[t]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--make") return MakeMode(args[1], args[2], args[3], false);
    if (args.size() == 4 && args[0] == "--make-legacy") {
      return MakeMode(args[1], args[2], args[3], true);
    }
    if (args.size() == 4 && args[0] == "--apply") return ApplyMode(args[1], args[2], args[3]);
    if (args.size() < 3 || args.size() % 2 == 0) {
      std::cerr << "usage: " << argv[0] << " SCRATCH_DIR OLD NEW [OLD NEW ...]\n";
      return 2;
    }
    Self = fs::canonical("/proc/self/exe").string();
    if (const char* zucchini = std::getenv("ZUCCHINI"); zucchini != nullptr) Zucchini = zucchini;
    return Compare(args[0], std::vector<fs::path>(args.begin() + 1, args.end()));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
