// The channel against a scripted server on 127.0.0.1: raw bytes in arbitrary pieces.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Packet.h"
#include "tcp/uMyTcpComm.h"
#include "tests/support/RecordingView.h"
#include "toolkit/ZlibDeflater.h"
#include "toolkit/uSDK.h"

namespace pellucid {
namespace {

using test::RunEventsUntil;
using namespace std::string_literals;

// Keeps the event loop running for the whole time instead of sleeping, because client and server
// share this thread and neither moves without events. The extra second is only a backstop behind
// the timer's own condition.
void Pause(int ms) {
  QElapsedTimer t;
  t.start();
  RunEventsUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
}

// Built from pointer and size, so the zero bytes of packet headers are kept.
std::string ReadAll(QIODevice& device) {
  const QByteArray bytes = device.readAll();
  return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// Plays both ends in one thread: channel_ is the client under test, server_ the peer that writes
// raw bytes. What the channel reports ends up as text in Events, in order of arrival, so a test
// compares one list.
class ChannelTest : public ::testing::Test {
 protected:
  // Table tests call this again for each case, so it first undoes the previous one. The old
  // channel goes before Events is cleared, so none of its reports can land in the new case. OnFile
  // and StopAfterFile keep their values.
  void SetUp() override {
    channel_.reset();
    server_.close();
    Events.clear();
    view_ = {};
    ASSERT_TRUE(dir_.isValid());
    // Port 0 lets the system pick a free port, which the channel is then told.
    ASSERT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    channel_ = std::make_unique<TMyTcpComm>();
    channel_->SetServer("127.0.0.1", std::to_string(server_.serverPort()));
    channel_->SetDownloadDir(dir_.path().toStdString());
    channel_->SetProgressReport([this](std::int64_t done, std::int64_t total) {
      view_.ShowProgress(done, total, TProgressRule::Bytes);
    });
    // The channel gets a context object, a handler for lists and ends, a handler for files and a
    // question whether to stop. Here an lParam of 0 is recorded as a list and any other value as
    // an end.
    channel_->SetTarget({&context_,
                         [this](std::int32_t lParam) {
                           Events.push_back(lParam == 0 ? "list:" + channel_->ListText() : "end");
                         },
                         [this](std::int32_t) {
                           TReceivedFile file = channel_->TakeReceivedFile();
                           // Stays "?" when the file is missing, had a write error or cannot be
                           // opened, so such a case fails the comparison instead of passing for an
                           // empty file.
                           std::string content = "?";
                           if (file.File && !file.WriteFailed && file.File->open()) {
                             content = ReadAll(*file.File);
                           }
                           Events.push_back("file:" + content);
                           // Called after the event is recorded, so a hook that sends the next
                           // request already finds this file in Events.
                           if (OnFile) OnFile();
                         },
                         [this] { return StopAfterFile && !Events.empty(); }});
  }

  // Connects and returns the server's side once the list request has arrived.
  QTcpSocket* Accept() {
    channel_->Connect();
    if (!RunEventsUntil([&] { return server_.hasPendingConnections(); })) return nullptr;
    // The socket is a child of server_, which deletes it; tests must not.
    QTcpSocket* peer = server_.nextPendingConnection();
    const std::string request =
        EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList"));
    // TCP may deliver the request in parts, so the full length is awaited before the exact
    // comparison.
    RunEventsUntil([&] { return peer->bytesAvailable() >= static_cast<qint64>(request.size()); });
    EXPECT_EQ(ReadAll(*peer), request);
    return peer;
  }

  // Writes each piece and lets the client read it before the next one goes out.
  void Send(QTcpSocket* peer, const std::vector<std::string>& pieces) {
    // Without the flush and the pause TCP could join neighbouring pieces into one read, and the
    // split cases would no longer test a split.
    for (const std::string& piece : pieces) {
      peer->write(piece.data(), static_cast<qint64>(piece.size()));
      peer->flush();
      Pause(30);
    }
  }

  std::vector<std::string> Events;
  std::function<void()> OnFile;
  // Makes the channel's stop question answer yes as soon as anything has been recorded.
  bool StopAfterFile = false;

  QTemporaryDir dir_;
  QObject context_;
  QTcpServer server_;
  test::TRecordingView view_;
  // Declared last and so destroyed first, while the view, the context and Events that its handlers
  // use still exist.
  std::unique_ptr<TMyTcpComm> channel_;
};

// Flag '1' marks the last packet of a file, '0' one with more to follow.
std::string FilePacket(const std::string& payload, char flag) {
  return EncodePacket(CMD_GETFILE, payload, flag);
}

struct TReplyCase {
  const char* Name;
  std::int32_t TotalSize;
  std::vector<std::string> Pieces;
  std::vector<std::string> Events;
  std::vector<int> BarLefts;
  std::string Percent;  // last caption of lblPosition, empty when untouched
};

// A header takes 12 bytes, so cutting kMid at 5 splits its tag and cutting at 13 leaves one
// payload byte with the header. Both packets must stay above the table, whose initialisation
// copies them.
const std::string kMid = FilePacket("abc", '0');
const std::string kEnd = FilePacket("de", '1');

// The bar is 330 wide: 3 of 10 bytes give 99 and 30%, 6 give 198 and 60%. The last packet of a
// file does not move it, so "abcde" ends at 30%. With 2 bytes listed, "abc" is cut to "ab", which
// is already 100%.
const TReplyCase kReplyCases[] = {
    {"header split over reads",
     10,
     {kMid.substr(0, 5), kMid.substr(5), kEnd},
     {"file:abcde"},
     {99},
     "30%"},
    {"payload split over reads",
     10,
     {kMid.substr(0, 13), kMid.substr(13, 1), kMid.substr(14), kEnd},
     {"file:abcde"},
     {99},
     "30%"},
    {"several packets in one read", 10, {kMid + kMid + kEnd}, {"file:abcabcde"}, {99, 198}, "60%"},
    {"single-packet file leaves the display",
     10,
     {FilePacket("whole", '1')},
     {"file:whole"},
     {},
     ""},
    {"zero-length packet ends an empty file", 10, {FilePacket("", '1')}, {"file:"}, {}, ""},
    // A hostile server cannot write more than the list announced.
    {"more than listed is cut off there", 2, {kMid, kEnd}, {"file:ab"}, {330}, "100%"},
    {"a listed size of 0 writes nothing", 0, {kMid, kEnd}, {"file:"}, {0}, "0%"},
    {"foreign commands are dropped",
     10,
     {EncodePacket(7, "xyz", '0'), EncodePacket(7, "q", '1'), kEnd},
     {"file:de"},
     {},
     ""},
    {"two files in one read", 10, {kEnd + FilePacket("fg", '1')}, {"file:de", "file:fg"}, {}, ""},
};

TEST_F(ChannelTest, ReassemblesReplies) {
  for (const TReplyCase& c : kReplyCases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    QTcpSocket* peer = Accept();
    ASSERT_NE(peer, nullptr);
    // The size is both the base of the percentage and the most that is written, so it has to be
    // set before the first piece goes out.
    channel_->SetFileSize(c.TotalSize);
    Send(peer, c.Pieces);
    // The result is left unchecked because the comparison of Events below shows more than a
    // timeout would.
    RunEventsUntil([&] { return Events.size() >= c.Events.size(); }, 3000);
    EXPECT_EQ(Events, c.Events);
    EXPECT_EQ(view_.BarLefts, c.BarLefts);
    EXPECT_EQ(view_.Captions[TControl::lblPosition], c.Percent);
    EXPECT_TRUE(channel_->IsOpen());
  }
}

TEST_F(ChannelTest, ListReplyIsInflatedAndDecoded) {
  QTcpSocket* peer = Accept();
  ASSERT_NE(peer, nullptr);
  const std::string text = "a.dll.Zzip&1.0&12#b\\c.txt.Zzip&&0#";
  // A list packet without the flag only adds to what the final one replaces.
  Send(peer, {EncodePacket(CMD_GETFILELIST, "junk", '0'),
              EncodePacket(CMD_GETFILELIST, DeflateBytes(TToolKit::EncodeStr(text)))});
  ASSERT_TRUE(RunEventsUntil([&] { return !Events.empty(); }, 3000));
  EXPECT_EQ(Events, std::vector<std::string>{"list:" + text});
  // The text can be read while the handler runs and is gone afterwards, so a handler that needs it
  // later has to copy it.
  EXPECT_TRUE(channel_->ListText().empty());
}

struct TEndCase {
  const char* Name;
  std::string Reply;
};

// The s suffix keeps the zero bytes of the first reply, and its literal is split because "\x001"
// would be read as one escape. The 8192 equal letters deflate to a small packet, so it is the
// inflated size that counts.
const TEndCase kEndCases[] = {
    {"bad tag",
     "QUORVIN\x3B\x4A\x00\x00"
     "1"s},
    {"list that fills the whole area",
     EncodePacket(CMD_GETFILELIST, DeflateBytes(std::string(8192, 'A')))},
    {"list that is not zlib", EncodePacket(CMD_GETFILELIST, "not compressed")},
};

TEST_F(ChannelTest, RefusedRepliesCloseWithOneReport) {
  for (const TEndCase& c : kEndCases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    QTcpSocket* peer = Accept();
    ASSERT_NE(peer, nullptr);
    Send(peer, {c.Reply});
    // The server never closes here; its socket becoming unconnected shows that the client did.
    ASSERT_TRUE(
        RunEventsUntil([&] { return peer->state() == QAbstractSocket::UnconnectedState; }, 3000));
    Pause(100);
    EXPECT_EQ(Events, std::vector<std::string>{"end"});
    EXPECT_FALSE(channel_->IsOpen());
    // Disconnecting a channel that has already ended must add no second report.
    channel_->Disconnect();
    Pause(50);
    EXPECT_EQ(Events.size(), 1u);
  }
}

TEST_F(ChannelTest, RefusedConnectionReportsOnce) {
  // Read before the close, since a closed server no longer knows its port. With nobody listening
  // there, the connection is refused.
  const auto port = server_.serverPort();
  server_.close();
  channel_->SetServer("127.0.0.1", std::to_string(port));
  channel_->Connect();
  // Open already covers the attempt: connecting runs in the background and its failure arrives
  // later as an event.
  EXPECT_TRUE(channel_->IsOpen());
  ASSERT_TRUE(RunEventsUntil([&] { return !Events.empty(); }, 5000));
  Pause(100);
  channel_->Disconnect();
  Pause(50);
  EXPECT_EQ(Events, std::vector<std::string>{"end"});
}

TEST_F(ChannelTest, UnknownHostReportsOnce) {
  // The .invalid domain is reserved and never resolves, so the failure comes from the name lookup,
  // before any connection.
  channel_->SetServer("host.invalid", std::to_string(server_.serverPort()));
  channel_->Connect();
  ASSERT_TRUE(RunEventsUntil([&] { return !Events.empty(); }, 8000));
  Pause(100);
  EXPECT_EQ(Events, std::vector<std::string>{"end"});
}

TEST_F(ChannelTest, ServerCloseAndDisconnectReportOnce) {
  QTcpSocket* peer = Accept();
  ASSERT_NE(peer, nullptr);
  // The last packet and the close arrive together; the file still counts.
  Send(peer, {kEnd});
  peer->disconnectFromHost();
  ASSERT_TRUE(RunEventsUntil([&] { return Events.size() >= 2; }, 3000));
  channel_->Disconnect();
  Pause(50);
  EXPECT_EQ(Events, (std::vector<std::string>{"file:de", "end"}));
}

TEST_F(ChannelTest, SendsNothingForAnEmptyPayload) {
  QTcpSocket* peer = Accept();
  ASSERT_NE(peer, nullptr);
  channel_->SendPacket(CMD_GETFILE, "");
  channel_->SendPacket(CMD_GETFILE, "AB");
  Pause(50);
  // Only the second packet is there: an empty payload sends nothing at all, not even a header.
  EXPECT_EQ(ReadAll(*peer), EncodePacket(CMD_GETFILE, "AB"));
}

TEST_F(ChannelTest, StopsParsingOnceTheTargetStopped) {
  QTcpSocket* peer = Accept();
  ASSERT_NE(peer, nullptr);
  StopAfterFile = true;
  // Both files arrive in one read, so the stop question has to be asked between packets and not
  // just once per read.
  Send(peer, {kEnd + FilePacket("fg", '1')});
  Pause(50);
  EXPECT_EQ(Events, std::vector<std::string>{"file:de"});
}

TEST_F(ChannelTest, HandlerMayRequestTheNextFile) {
  QTcpSocket* peer = Accept();
  ASSERT_NE(peer, nullptr);
  // Sends from inside the file handler, while the channel is still working through the bytes it
  // received.
  OnFile = [this] { channel_->SendPacket(CMD_GETFILE, TToolKit::EncodeStr("next")); };
  Send(peer, {kEnd});
  ASSERT_TRUE(RunEventsUntil([&] { return peer->bytesAvailable() > 0; }, 3000));
  EXPECT_EQ(ReadAll(*peer), EncodeRequest(CMD_GETFILE, TToolKit::EncodeStr("next")));
}

// The defaults are filled in by Connect and can be read right after it. No target is set, so the
// channel also has to manage without handlers.
TEST(ChannelDefaults, EmptyAddressAndPortMeanLoopback3800) {
  TMyTcpComm channel;
  channel.Connect();
  EXPECT_EQ(channel.Address(), "127.0.0.1");
  EXPECT_EQ(channel.PortText(), "3800");
  channel.Disconnect();
}

TEST(ChannelDefaults, PortThatIsNoNumberReportsAFailure) {
  QObject context;
  int ends = 0;
  TMyTcpComm channel;
  // Only the list and end handler is given; the other two are empty functions. Just -1 is counted,
  // so any other report leaves the count at 0 and fails the test.
  channel.SetTarget({&context, [&](std::int32_t lParam) { ends += lParam == -1; }, {}, {}});
  channel.SetServer({}, "http");
  channel.Connect();
  RunEventsUntil([&] { return ends > 0; }, 1000);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(channel.IsOpen());
}

}  // namespace
}  // namespace pellucid
