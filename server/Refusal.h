#pragma once
// A refused client is told so before its connection closes: the busy reply goes out, the
// sending side is shut, and what the client still sends (its list request) is read and dropped
// until it closes or a short time has passed. Closing with that request unread would reset
// the connection, and a reset can destroy the reply before the client has read it.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

namespace pellucid::server {

// Takes the socket over; it is closed within linger.
void RefuseWithReply(boost::asio::ip::tcp::socket socket, std::string reply,
                     std::chrono::milliseconds linger);

}  // namespace pellucid::server
