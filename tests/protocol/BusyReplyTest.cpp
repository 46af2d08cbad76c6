// The reply that turns a client away: one packet a client without it passes over, whose
// payload says when to come back and why.
#include <gtest/gtest.h>

#include <string>

#include "protocol/BusyReply.h"
#include "protocol/Packet.h"

namespace pellucid {
namespace {

using std::chrono::seconds;

TEST(BusyReply, IsOnePacketWithItsTimeAndReason) {
  const std::string packet = EncodeBusyReply(seconds(10), "server full");
  EXPECT_EQ(packet, std::string("quorvin") + "\x3C\x4A" + std::string("\x0E\x00", 2) + "1" +
                        "10 server full");
  TPacketReassembler reassembler;
  reassembler.Append(packet);
  TPacketHeader header;
  std::string_view payload;
  ASSERT_EQ(reassembler.Next(header, payload), TPacketReassembler::Status::Done);
  EXPECT_EQ(header.Command, CMD_SERVERBUSY);
  EXPECT_TRUE(header.IsLast());
  const TBusyReply reply = ParseBusyReply(payload);
  EXPECT_EQ(reply.RetryAfter, seconds(10));
  EXPECT_EQ(reply.Reason, "server full");
}

TEST(BusyReply, ReadsWhatItCanOfAPayload) {
  struct TCase {
    const char* Name;
    std::string Payload;
    std::optional<seconds> RetryAfter;
    std::string Reason;
  };
  const TCase cases[] = {
      {"time alone", "30", seconds(30), ""},
      {"time and reason", "0 too many connections from this address", seconds(0),
       "too many connections from this address"},
      {"no time", " server full", std::nullopt, "server full"},
      {"a sign is no time", "-5 server full", std::nullopt, "server full"},
      {"too large a time", "99999999999999999999 x", std::nullopt, "x"},
      {"empty", "", std::nullopt, ""},
      {"control bytes in the reason", std::string("5 a\x1b[2J\nb\0c", 11), seconds(5), "a?[2J?b?c"},
      {"a long reason is cut", "5 " + std::string(500, 'r'), seconds(5), std::string(128, 'r')},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBusyReply reply = ParseBusyReply(c.Payload);
    EXPECT_EQ(reply.RetryAfter, c.RetryAfter);
    EXPECT_EQ(reply.Reason, c.Reason);
  }
}

}  // namespace
}  // namespace pellucid
