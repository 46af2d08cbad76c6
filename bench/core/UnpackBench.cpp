// Unpacks a package of 256 MiB (inflated) in the unpack stage of a run and compares the
// throughput with a plain zlib inflate loop over the same file, in the same process; reports
// peak memory.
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

#include "engine/UpdateRun.h"
#include "toolkit/Gbk.h"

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
  // The last pass can overshoot by at most 14 bytes, a 9-byte word and a 5-digit number with its
  // space added to size - 1, so the spare 32 avoid a reallocation.
  out.reserve(size + 32);
  while (out.size() < size) {
    // A xorshift step. The state must not be 0, which would stay 0; it is passed by reference, so
    // the next block continues the sequence instead of repeating this one.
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
    // done already counts this block, so the last of the 4,096 blocks of 64 KiB is the one that
    // finishes the stream.
    const int flush = done >= kInflatedSize ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full output buffer means that deflate may hold more for the same input, so it is called
    // again. The last block goes on until the stream end is written.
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
// Reads the VmHWM line, whose number follows the 6 characters of the label; stol skips the blanks
// before it and stops at the unit. Gives -1 when there is no such line.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The yardstick: reads, inflates and writes in 64 KiB pieces with no further work. It returns the
// inflated size so that the caller can tell a complete result.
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
    // The input ran out before zlib reported the end of the stream.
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

// Wall time of one call, on the steady clock so that a change of the system time cannot distort
// it.
template <typename F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A server that has the list and no package: the package already waits in DownLoad/.
class TListOnly final : public pellucid::TTransport {
 public:
  explicit TListOnly(std::string list) : list_(std::move(list)) {}
  void SetEvents(pellucid::TTransportEvents events) override { events_ = std::move(events); }
  void FetchList(bool) override {
    QMetaObject::invokeMethod(
        &context_, [this] { events_.ListFetched({.Received = true, .Text = list_}); },
        Qt::QueuedConnection);
  }
  void FetchPackage(const pellucid::TPackageFetch&) override {
    throw std::logic_error("the package was complete");
  }
  void Stop() override {}
  std::string ShownName(const pellucid::TPackageFetch& fetch) const override {
    return fetch.FileName;
  }
  std::string SourceName(const pellucid::TPackageFetch& fetch) const override {
    return fetch.FileName;
  }
  pellucid::TTransportHabits Habits() const override { return {}; }

 private:
  std::string list_;
  pellucid::TTransportEvents events_;
  QObject context_;
};

// Times the unpack stage: from its start to the hand-on to the confirmation, which it declines.
class TUnpackTimer final : public pellucid::TUpdateView {
 public:
  void SetCaption(pellucid::TControl, const std::string&) override {}
  void SetColumnCaptions(const std::string&, const std::string&, const std::string&) override {}
  void AddListRow(const std::string&, const std::string&, const std::string&) override {}
  void AddHint(const std::string&) override {}
  void ShowProgress(std::int64_t, std::int64_t, pellucid::TProgressRule rule) override {
    if (rule == pellucid::TProgressRule::Unpacked) start_ = std::chrono::steady_clock::now();
  }
  void ShowPage(int) override {}
  pellucid::TBoxAnswer Ask(const pellucid::TMessageBox& box) override {
    return box.Buttons == pellucid::TBoxButtons::OkCancel ? pellucid::TBoxAnswer::Cancel
                                                          : pellucid::TBoxAnswer::Ok;
  }
  void RequestClose() override {
    if (run_ != nullptr) run_->HandleCloseRequest();
  }
  void TranslateWindow(const std::string&) override {}
  void StageChanged(int from, int to) override {
    using pellucid::TStage;
    if (from == static_cast<int>(TStage::Unpack) && to == static_cast<int>(TStage::Confirm)) {
      seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    if (to == static_cast<int>(TStage::Closed)) QCoreApplication::exit();
  }

  // Set after construction, because the run itself takes the view in its constructor. Not owned.
  pellucid::TUpdateRun* run_ = nullptr;
  double seconds_ = 0;

 private:
  std::chrono::steady_clock::time_point start_;
};

// The unpack stage of a whole run over the package; its seconds.
double UnpackStage(const std::filesystem::path& app, const std::filesystem::path& package) {
  std::filesystem::create_directories(app / "DownLoad");
  // A hard link puts the package in place without copying it. This needs both paths on one file
  // system, which holds as both lie in the same temporary folder.
  std::filesystem::create_hard_link(package, app / "DownLoad" / "data.bin.Zzip");
  std::ofstream(app / "Client.ini", std::ios::binary)
      << pellucid::Utf8ToGbk("[在线升级]\r\nDownLoadType=1\r\n");
  // The size is taken from the real file, so the list entry agrees with the package that lies in
  // DownLoad.
  const std::string list =
      "[update]<FileCount>1</FileCount><FileName1>data.bin.Zzip</FileName1><Size1>" +
      std::to_string(std::filesystem::file_size(package)) + "</Size1>[/update]";
  TUnpackTimer view;
  // Declared after the view, so the run is destroyed first and its reference to the view stays
  // valid throughout.
  pellucid::TUpdateRun run(
      view, pellucid::TRunOptions{app, {}, 10},
      [&list](const pellucid::TTransportConfig&) { return std::make_unique<TListOnly>(list); });
  view.run_ = &run;
  if (!run.FormCreate({"Sorvantdesk.exe"})) throw std::runtime_error("the run did not start");
  QCoreApplication::exec();
  // A run that ended early would look fast, so the time counts only when the output has its full
  // size.
  if (std::filesystem::file_size(app / "DownLoad" / "data.bin") != kInflatedSize) {
    throw std::runtime_error("the unpack stage did not unpack the package");
  }
  return view.seconds_;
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

  // Start values above any real time, so the first round replaces them. Times keep the best round,
  // memory the worst.
  double bestPlain = 1e9, bestUnpack = 1e9;
  long peakPlain = 0, peakUnpack = 0;
  for (int round = 0; round < kRounds; ++round) {
    ResetPeak();
    // Read right after the reset, the peak is the memory in use now, so the later difference is
    // the growth caused by the step.
    const long before = PeakKiB();
    std::uint64_t size = 0;
    bestPlain =
        std::min(bestPlain, Seconds([&] { size = PlainInflate(package, root / "plain.out"); }));
    peakPlain = std::max(peakPlain, PeakKiB() - before);
    if (size != kInflatedSize) throw std::runtime_error("plain inflate gave a wrong size");
    std::filesystem::remove(root / "plain.out");

    ResetPeak();
    const long beforeUnpack = PeakKiB();
    bestUnpack = std::min(bestUnpack, UnpackStage(root / "app", package));
    peakUnpack = std::max(peakUnpack, PeakKiB() - beforeUnpack);
    // The next round needs an empty place, since creating the hard link fails on an existing name.
    // The package survives through its other link in root.
    std::filesystem::remove_all(root / "app");
  }

  // 256 MiB. The ratio below divides the times the other way round to compare throughputs: 1.8 s
  // for the plain loop and 2.0 s for the stage give 0.9.
  const double mib = static_cast<double>(kInflatedSize) / (1 << 20);
  std::cout << "plain zlib loop:  " << mib / bestPlain << " MiB/s (best of " << kRounds
            << "), peak memory growth " << peakPlain << " KiB\n"
            << "unpack stage:     " << mib / bestUnpack << " MiB/s (best of " << kRounds
            << "), peak memory growth " << peakUnpack << " KiB\n"
            << "throughput ratio: " << bestPlain / bestUnpack << " (goal >= 0.9)\n";
  return 0;
}
