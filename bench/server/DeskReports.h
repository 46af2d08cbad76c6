#pragma once
// Desks' outcome reports as the benches send them: one report's JSON per desk number, sent
// from a loopback source address over the collector's HTTP listener or its TCP command, each
// on a connection of its own.
#include <QtGlobal>
#include <filesystem>
#include <string>

namespace pellucid::bench {

// The report of desk: its id and InstallId follow from the number, its outcome cycles through
// the outcomes and a few causes.
std::string DeskReport(unsigned desk);

// POST /report of body, closing the connection after the reply.
std::string ReportRequest(const std::string& body);

// One HTTP request from source on a connection of its own to 127.0.0.1:port; the reply's
// status, 0 for none. With reply, the whole reply.
int HttpExchange(quint16 port, const std::string& source, const std::string& request,
                 std::string* reply = nullptr);

// body as one report command to the update server at 127.0.0.1:port from source; the status
// its reply gives (201, 200, 4xx, ...), 0 for none.
int TcpReport(quint16 port, const std::string& source, const std::string& body);

// The reports in the collector's database file, -1 when one is stored twice or the file cannot
// be read.
long long StoredReports(const std::filesystem::path& db);

}  // namespace pellucid::bench
