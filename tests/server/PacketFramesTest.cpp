// A file's packets as the server copies them from the file's mapping: whatever the sizes of
// the writes the copy takes, its bytes are the packets the client reads. The copy is made once
// per version of a file and outlives neither the file's change nor its last transfer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Packet.h"
#include "server/OpenFiles.h"
#include "server/PacketFrames.h"
#include "tests/toolkit/ScopedVariable.h"

namespace pellucid::server {
namespace {

std::string FileOf(std::size_t size) {
  std::string file(size, '\0');
  for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<char>(i * 131 + i / 7);
  return file;
}

// The packets as the codec makes them, one by one.
std::string Packets(const std::string& file) {
  std::string packets;
  std::size_t at = 0;
  do {
    const std::size_t chunk = std::min(file.size() - at, kMaxPayload);
    const bool last = at + chunk == file.size();
    packets += EncodePacket(CMD_GETFILE, std::string_view(file).substr(at, chunk),
                            last ? kLastPacket : kMorePackets);
    at += chunk;
  } while (at < file.size());
  return packets;
}

// Sends of at most budget bytes over at most slotCount slots, each taken whole.
std::string Sent(const TPacketFrames& frames, std::size_t budget, std::size_t slotCount) {
  std::string wire;
  std::vector<iovec> slots(slotCount);
  while (wire.size() < frames.Total()) {
    const std::size_t used = frames.Fill(wire.size(), budget, slots);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < used; ++i) {
      wire.append(static_cast<const char*>(slots[i].iov_base), slots[i].iov_len);
      bytes += slots[i].iov_len;
    }
    EXPECT_LE(bytes, budget);
    if (used == 0) break;
  }
  return wire;
}

TEST(PacketFrames, EverySendSizeYieldsThePackets) {
  const std::array sizes = {std::size_t{0}, std::size_t{1},  kMaxPayload - 1,
                            kMaxPayload,    kMaxPayload + 1, 3 * kMaxPayload + 7};
  struct TSends {
    std::size_t Budget;
    std::size_t Slots;
  };
  // Sends cut anywhere: inside a header, at its end, inside a payload, across packets.
  const std::array sends = {TSends{1 << 20, 64}, TSends{1, 1},     TSends{5, 2},
                            TSends{12, 1},       TSends{13, 3},    TSends{65536, 1},
                            TSends{100000, 2},   TSends{200000, 7}};
  for (const std::size_t size : sizes) {
    const std::string file = FileOf(size);
    const TPacketFrames frames(size == 0 ? nullptr : file.data(), size);
    const std::string expected = Packets(file);
    ASSERT_EQ(frames.Total(), expected.size()) << "size " << size;
    for (const TSends& s : sends) {
      EXPECT_EQ(Sent(frames, s.Budget, s.Slots), expected)
          << "size " << size << ", budget " << s.Budget << ", slots " << s.Slots;
    }
  }
}

TEST(PacketFrames, NothingIsFilledAtTheEnd) {
  const std::string file = FileOf(10);
  const TPacketFrames frames(file.data(), file.size());
  std::array<iovec, 4> slots{};
  EXPECT_EQ(frames.Fill(frames.Total(), 1 << 20, slots), 0U);
}

namespace fs = std::filesystem;

std::string CopyOf(const TOpenFile& file) {
  std::string bytes(static_cast<std::size_t>(file.FramesSize), '\0');
  EXPECT_EQ(::pread(file.Frames, bytes.data(), bytes.size(), 0), file.FramesSize);
  return bytes;
}

class OpenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("open-files-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "copies");
    copies_.emplace("TMPDIR", (dir_ / "copies").string());
  }
  void TearDown() override {
    copies_.reset();
    fs::remove_all(dir_);
  }
  // Written under another name and renamed over the file, as a publisher does.
  fs::path Publish(const std::string& content) {
    const fs::path file = dir_ / "a.Zzip";
    std::ofstream(dir_ / "new", std::ios::binary) << content;
    fs::rename(dir_ / "new", file);
    return file;
  }

  fs::path dir_;
  std::optional<test::TScopedVariable> copies_;
};

TEST_F(OpenFiles, OneCopyPerVersionKeptForTheTransfersThatHoldIt) {
  TOpenFiles files;
  const std::string first = FileOf(3 * kMaxPayload + 5);
  const fs::path path = Publish(first);
  const TOpened opened = files.Open(path);
  ASSERT_TRUE(opened.File) << opened.Detail;
  EXPECT_EQ(opened.File->Size, static_cast<off_t>(first.size()));
  EXPECT_EQ(CopyOf(*opened.File), Packets(first));
  // The copies have no name: nothing is left in the folder, whatever ends the server.
  EXPECT_TRUE(fs::is_empty(dir_ / "copies"));

  const std::string second = FileOf(10);
  Publish(second);
  const TOpened again = files.Open(path);
  ASSERT_TRUE(again.File);
  EXPECT_NE(again.File, opened.File);
  EXPECT_EQ(CopyOf(*again.File), Packets(second));
  EXPECT_EQ(CopyOf(*opened.File), Packets(first)) << "a running transfer keeps its version";
}

TEST_F(OpenFiles, SaysWhyAFileCannotBeSent) {
  TOpenFiles files;
  const TOpened missing = files.Open(dir_ / "missing.Zzip");
  EXPECT_FALSE(missing.File);
  EXPECT_EQ(missing.Problem, TDrop::CannotOpen);
  EXPECT_EQ(missing.Detail, ": No such file or directory");

  // Without room for a copy the file is sent from itself, and why is said.
  const fs::path path = Publish("abc");
  const test::TScopedVariable noRoom("TMPDIR", (dir_ / "gone").string());
  const TOpened noCopy = files.Open(path);
  ASSERT_TRUE(noCopy.File);
  EXPECT_EQ(noCopy.File->Frames, -1);
  EXPECT_GE(noCopy.File->Source, 0);
  EXPECT_EQ(noCopy.NoCopy, (dir_ / "gone").string() + ": No such file or directory");
}

}  // namespace
}  // namespace pellucid::server
