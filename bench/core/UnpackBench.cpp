// Unpacks a package of 256 MiB (inflated) with UnpackPackages and compares the throughput
// with a plain zlib inflate loop over the same file, in the same run; reports peak memory.
#include <zlib.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/UpdateRun.h"
#include "tests/support/RecordingView.h"
#include "tests/support/RunProbe.h"

namespace {

constexpr std::uint64_t kInflatedSize = 256ULL << 20;
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kRounds = 3;

// Text-like data: words from a small vocabulary with numbers, so it compresses about 3:1.
std::string NextBlock(std::uint64_t& state, std::size_t size) {
  static const std::array<const char*, 16> kWords = {
      "order ",   "price ",    "volume ", "bid ",  "ask ",    "trade ",  "quote ",  "market ",
      "account ", "position ", "limit ",  "stop ", "client ", "server ", "update ", "\r\n"};
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out += kWords[state & 15];
    if ((state >> 8) % 3 == 0) out += std::to_string((state >> 16) % 100000) + ' ';
  }
  out.resize(size);
  return out;
}

void MakePackage(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  std::vector<unsigned char> buffer(kChunk);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t done = 0; done < kInflatedSize;) {
    std::string block = NextBlock(state, kChunk);
    done += block.size();
    z.next_in = reinterpret_cast<unsigned char*>(block.data());
    z.avail_in = static_cast<uInt>(block.size());
    const int flush = done >= kInflatedSize ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      out.write(reinterpret_cast<const char*>(buffer.data()),
                static_cast<std::streamsize>(buffer.size() - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
}

// Peak resident memory since the last reset, in KiB.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::uint64_t PlainInflate(const std::filesystem::path& source,
                           const std::filesystem::path& destination) {
  std::FILE* in = std::fopen(source.c_str(), "rb");
  std::FILE* out = std::fopen(destination.c_str(), "wb");
  if (in == nullptr || out == nullptr) throw std::runtime_error("cannot open");
  z_stream z{};
  inflateInit(&z);
  std::vector<unsigned char> input(kChunk), output(kChunk);
  std::uint64_t total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.avail_in = static_cast<uInt>(std::fread(input.data(), 1, input.size(), in));
    if (z.avail_in == 0) throw std::runtime_error("truncated");
    z.next_in = input.data();
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("damaged");
      const std::size_t produced = output.size() - z.avail_out;
      std::fwrite(output.data(), 1, produced, out);
      total += produced;
    } while (z.avail_out == 0 && rc != Z_STREAM_END);
  }
  inflateEnd(&z);
  std::fclose(in);
  std::fclose(out);
  return total;
}

template <typename F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const std::filesystem::path root = dir.path().toStdString();
  const std::filesystem::path package = root / "data.bin.Zzip";
  MakePackage(package);
  std::cout << "package: " << std::filesystem::file_size(package) << " bytes, inflates to "
            << kInflatedSize << " bytes\n";

  double bestPlain = 1e9, bestUnpack = 1e9;
  long peakPlain = 0, peakUnpack = 0;
  for (int round = 0; round < kRounds; ++round) {
    ResetPeak();
    const long before = PeakKiB();
    std::uint64_t size = 0;
    bestPlain =
        std::min(bestPlain, Seconds([&] { size = PlainInflate(package, root / "plain.out"); }));
    peakPlain = std::max(peakPlain, PeakKiB() - before);
    if (size != kInflatedSize) throw std::runtime_error("plain inflate gave a wrong size");
    std::filesystem::remove(root / "plain.out");

    pellucid::test::TRecordingView view;
    pellucid::TUpdateRun run(view, pellucid::TRunOptions{root / "app", {}}, {});
    std::filesystem::create_directories(root / "app" / "DownLoad");
    std::filesystem::create_hard_link(package, root / "app" / "DownLoad" / "data.bin.Zzip");
    pellucid::TRunProbe(run).FUpdateList().emplace();
    pellucid::TRunProbe(run).FUpdateList().push_back({"data.bin.Zzip", "", "", "", true});
    pellucid::TRunProbe(run).FPendingCount() = 1;
    ResetPeak();
    const long beforeUnpack = PeakKiB();
    bestUnpack = std::min(bestUnpack, Seconds([&] { run.UnpackPackages(); }));
    peakUnpack = std::max(peakUnpack, PeakKiB() - beforeUnpack);
    const auto output = root / "app" / "DownLoad" / "data.bin";
    if (pellucid::TRunProbe(run).FPendingCount() != 0 ||
        std::filesystem::file_size(output) != kInflatedSize) {
      throw std::runtime_error("UnpackPackages did not unpack the package");
    }
    std::filesystem::remove_all(root / "app");
  }

  const double mib = static_cast<double>(kInflatedSize) / (1 << 20);
  std::cout << "plain zlib loop:  " << mib / bestPlain << " MiB/s (best of " << kRounds
            << "), peak memory growth " << peakPlain << " KiB\n"
            << "UnpackPackages:   " << mib / bestUnpack << " MiB/s (best of " << kRounds
            << "), peak memory growth " << peakUnpack << " KiB\n"
            << "throughput ratio: " << bestPlain / bestUnpack << " (goal >= 0.9)\n";
  return 0;
}
