// Reply header lines taken from a real socket: the header leaves the stream, the body's first
// byte stays in it, however the bytes arrive.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/BlockingSocket.h"
#include "http/HeaderLines.h"
#include "tests/http/FaultServer.h"

namespace pellucid::test {
namespace {

using THandler = TFaultServer::THandler;

// Ends with its own blank line, so a body can be appended directly.
const std::string kHeader = ReplyHeader("HTTP/1.1 206 Partial Content",
                                        {"Content-Range: bytes 0-9/10", "Content-Length: 10"});
// The body starts with CRLF, which looks like one more blank line: a reader that goes past the
// header's end would swallow it and the comparison of Rest would fail.
const std::string kBody = "\r\n3456789\r\n";

struct THeaderRead {
  std::vector<std::string> Lines;
  std::string Rest;  // what the stream holds after the header
};

// Plays the client for one connection: sends a minimal request, takes header lines until Next
// gives an empty string, then drains the same socket into Rest.
THeaderRead ReadFrom(const TFaultServer& server, int waitBeforeMs = 0) {
  TBlockingSocket socket;
  socket.Connect({"127.0.0.1", server.Port()}, 2000);
  socket.SendAll("GET / HTTP/1.1\r\n\r\n", 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(waitBeforeMs));
  THeaderRead read;
  THeaderLines lines(socket, 2000);
  // The blank line comes back as "\r\n", which is not empty, so it is stored too; only the call
  // after it ends the loop.
  for (std::string line = lines.Next(); !line.empty(); line = lines.Next()) {
    read.Lines.push_back(line);
  }
  char buffer[64];
  std::size_t n = 0;
  // Runs until the server closes the connection, which it does as soon as the handler returns.
  while (socket.Receive(buffer, sizeof buffer, 2000, n) == TByteStream::TReceive::Data) {
    read.Rest.append(buffer, n);
  }
  return read;
}

TEST(HeaderLinesOnASocket, TakesTheHeaderAndLeavesTheBody) {
  const struct {
    const char* name;
    THandler reply;
  } cases[] = {
      {"all at once", [](TFaultConnection& c, const std::string&) { c.Send(kHeader + kBody); }},
      {"dripping",
       [](TFaultConnection& c, const std::string&) { c.SendSlowly(kHeader + kBody, 3, 5); }},
      {"CR and LF apart",
       [](TFaultConnection& c, const std::string&) {
         // The first CR ends the status line at index 28, so 29 bytes go out first and the LF
         // follows 50 ms later.
         const std::size_t cr = kHeader.find('\r');
         c.Send(kHeader.substr(0, cr + 1));
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         c.Send(kHeader.substr(cr + 1) + kBody);
       }},
      {"the blank line apart from the body",
       [](TFaultConnection& c, const std::string&) {
         c.Send(kHeader);
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         c.Send(kBody);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and port, and its thread is joined before the next case
    // starts.
    TFaultServer server({c.reply});
    const THeaderRead read = ReadFrom(server);
    EXPECT_EQ(read.Lines, (std::vector<std::string>{"HTTP/1.1 206 Partial Content\r\n",
                                                    "Content-Range: bytes 0-9/10\r\n",
                                                    "Content-Length: 10\r\n", "\r\n"}));
    EXPECT_EQ(read.Rest, kBody);
  }
}

// A header that has arrived whole is peeked at once and received at once, not byte by byte.
TEST(HeaderLinesOnASocket, AnArrivedHeaderTakesTwoReads) {
  // Static, so the lambda can count without capturing anything.
  static int recvCalls = 0;
  const TSocketCalls saved = SocketCalls();
  SocketCalls().Recv = [](int fd, void* buffer, std::size_t size, int flags) -> ssize_t {
    ++recvCalls;
    return ::recv(fd, buffer, size, flags);
  };
  TFaultServer server({[](TFaultConnection& c, const std::string&) {
    c.Send(kHeader + kBody);
    // Holds the connection open, so the client sees waiting bytes and no end of stream while it
    // counts.
    c.Stall();
  }});
  TBlockingSocket socket;
  socket.Connect({"127.0.0.1", server.Port()}, 2000);
  socket.SendAll("GET / HTTP/1.1\r\n\r\n", 2000);
  // The whole reply waits in the socket before the calls are counted.
  std::string peeked(kHeader.size() + kBody.size(), '\0');
  std::size_t waiting = 0;
  // Peeking leaves the bytes in the socket, so each pass sees the reply from its start and waiting
  // is the total so far, not an increment.
  while (waiting < peeked.size()) {
    ASSERT_EQ(socket.Peek(peeked.data(), peeked.size(), 2000, waiting),
              TByteStream::TReceive::Data);
  }
  // Drops any calls counted while waiting, leaving those made for the header lines alone.
  recvCalls = 0;
  THeaderLines lines(socket, 2000);
  for (std::string line = lines.Next(); !line.empty(); line = lines.Next()) {
  }
  // Covers the last Next too, the one that returns an empty string, so that call must not read
  // from the socket again.
  const int headerCalls = recvCalls;
  SocketCalls() = saved;
  EXPECT_EQ(headerCalls, 2);
}

}  // namespace
}  // namespace pellucid::test
