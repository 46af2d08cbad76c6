#pragma once
// Outcome reports over the TCP protocol: a server that collects them names the command among
// the offers of its list reply ("report-command=19005"); the client sends the report's JSON
// as the payload of one request of that command on a connection of its own, and the server
// answers with a packet of the same command whose payload is the status ("201 stored", "200
// already stored", "400 ..."). A server that names none gets no report.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucid {

inline constexpr std::uint16_t CMD_REPORT = 19005;

std::string ReportCommandOffer();
// The command a list reply's offers name for reports; nullopt when they name none.
std::optional<std::uint16_t> OfferedReportCommand(const std::vector<std::string>& offers);
// True when the payload of a reply acknowledges the report (a 2xx status).
bool ReportAcknowledged(std::string_view reply);

}  // namespace pellucid
