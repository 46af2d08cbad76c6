// A download directory on a small file system of its own (mounting needs root): a file whose
// listed size cannot fit is not asked for, and a disk that fills during a file leaves nothing
// behind; both are named as a full disk.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "protocol/ListReply.h"
#include "protocol/Packet.h"
#include "tests/support/Noise.h"
#include "tests/tcp/TcpRunFixture.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDiskBytes = 4 * 1024 * 1024;

class TcpFullDisk : public TcpRunTest {
 protected:
  void SetUp() override {
    TcpRunTest::SetUp();
    fs::create_directories(App("DownLoad"));
    const std::string options = "size=" + std::to_string(kDiskBytes);
    if (::mount("tmpfs", App("DownLoad").c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    run_.reset();
    if (mounted_) ::umount2(App("DownLoad").c_str(), MNT_DETACH);
  }
  bool Logged(const std::string& utf8Piece) const {
    for (const std::string& hint : view_.Hints) {
      if (Utf8(hint).find(utf8Piece) != std::string::npos) return true;
    }
    return false;
  }
  // Neither the file nor its temporary file.
  bool NothingLeft() const {
    for (const auto& e : fs::directory_iterator(App("DownLoad"))) {
      if (e.path().extension() == ".part" || e.path().filename() == "big.bin.Zzip") return false;
    }
    return true;
  }
  // Serves big.bin.Zzip, listed with listedSize, as sendFile tells.
  void Run(std::size_t listedSize, std::function<void(QTcpSocket&)> sendFile) {
    server_ = std::make_unique<TPacketServer>(
        [this, listedSize, sendFile](QTcpSocket& peer, int, const std::string& request) {
          if (request == "GetDownFileList") {
            SendNow(peer, EncodePacket(CMD_GETFILELIST,
                                       EncodeListReply("big.bin.Zzip&1.0&" +
                                                       std::to_string(listedSize) + "#")));
          } else {
            sendFile(peer);
          }
        });
    serverWaitMs_ = 5000;
    WriteClientIni(2, server_->Port());
    StartRun();
    ASSERT_TRUE(RunEnded());
  }

  std::unique_ptr<TPacketServer> server_;
  bool mounted_ = false;
};

const std::string kDiskFullBox = "磁盘空间不足:";

TEST_F(TcpFullDisk, AFileLargerThanTheFreeSpaceIsNotAskedFor) {
  Run(2 * kDiskBytes, [](QTcpSocket&) {});
  EXPECT_EQ(BoxesWith(kDiskFullBox), 1);
  EXPECT_TRUE(Logged("disk full: " + std::to_string(2 * kDiskBytes) + " bytes needed"));
  ASSERT_EQ(server_->Requests.size(), 1u);
  EXPECT_TRUE(NothingLeft());
}

TEST_F(TcpFullDisk, ADiskFilledDuringTheFileLeavesNothingBehind) {
  const std::string package = Noise(kDiskBytes / 2);
  const fs::path filler = App("DownLoad/filler");
  Run(package.size(), [&](QTcpSocket& peer) {
    SendNow(peer, EncodePacket(CMD_GETFILE, package.substr(0, 1000), kMorePackets));
    // Another program fills the disk once the file has begun.
    RunEventsUntil([&] { return !view_.BarLefts.empty(); });
    WriteBytes(filler,
               std::string(static_cast<std::size_t>(fs::space(App("DownLoad")).available), 'f'));
    for (std::size_t at = 1000; at < package.size(); at += kMaxPayload) {
      const bool last = at + kMaxPayload >= package.size();
      SendNow(peer, EncodePacket(CMD_GETFILE, package.substr(at, kMaxPayload),
                                 last ? kLastPacket : kMorePackets));
    }
  });
  fs::remove(filler);
  EXPECT_EQ(BoxesWith(kDiskFullBox), 1);
  EXPECT_TRUE(Logged("disk full: No space left on device"));
  EXPECT_TRUE(NothingLeft());
}

}  // namespace
}  // namespace pellucid::test
