#pragma once
// The TCP way to the server: one connection that asks for the list as soon as it stands,
// then for one file at a time, or, from a server that says it answers them so, for several
// files one after another on the same connection before their replies are in.
#include <QObject>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "tcp/uMyTcpComm.h"
#include "transport/Transport.h"

namespace pellucid {

class TTcpTransport final : public TTransport {
 public:
  // addr and port as Client.ini gives them; empty ones take the channel's defaults. maxRate:
  // bytes per second a file reply may arrive at, 0 for no cap.
  TTcpTransport(std::string addr, std::string port, std::filesystem::path downloadDir,
                std::int64_t maxRate = 0, TTcpTimeouts timeouts = {});
  ~TTcpTransport() override;
  TTcpTransport(const TTcpTransport&) = delete;
  TTcpTransport& operator=(const TTcpTransport&) = delete;

  void SetEvents(TTransportEvents events) override { events_ = std::move(events); }
  // Opens a new connection, whose list request goes out once it stands. When the reply names
  // update.txt as offered, that file (and with withSignature its signature file) is fetched in
  // its place. A server that turns the connection away is reported as busy.
  void FetchList(bool withSignature) override;
  // No resume over TCP: a file received whole replaces Target. After the connection ended, a
  // new one is opened for the file.
  void FetchPackage(const TPackageFetch& fetch) override;
  void Stop() override;
  std::string ShownName(const TPackageFetch& fetch) const override { return fetch.FileName; }
  std::string SourceName(const TPackageFetch& fetch) const override { return fetch.FileName; }
  TTransportHabits Habits() const override { return {}; }
  // Only to a server whose list reply named the report command.
  TReportSender ReportSender() const override;
  int MostInFlight() const override;

 private:
  void OpenChannel();
  void ListArrived();
  void FileArrived();
  // A file of the list fetch arrived; true when it was one.
  bool ListFileArrived(TReceivedFile& received);
  void AskForListFile(std::string_view name);
  void DeliverList(TListFetched fetched);
  void DeliverPackage(TPackageFetched fetched);
  // Sends the file request of fetch on the open channel.
  void Ask(const TPackageFetch& fetch);
  // The connection ended with several files asked for: the first one's reply was under way
  // (a file the server does not serve ends the connection), the others are asked for again on
  // a new one.
  void EndedInFlight();
  // Posted by the channel: the connection has ended.
  void Ended();

  std::string addr_;
  std::string port_;
  std::filesystem::path downloadDir_;
  std::int64_t maxRate_;
  TTcpTimeouts timeouts_;
  TTransportEvents events_;
  std::unique_ptr<QObject> context_;
  std::unique_ptr<TMyTcpComm> channel_;
  std::deque<TPackageFetch> asked_;  // the file requests out, in the order sent
  bool listed_ = false;              // the list arrived on this connection
  bool stopped_ = false;
  bool withSignature_ = false;
  // The list fetch when it goes on through the file command: what has arrived, and the name
  // asked for (empty when none is out).
  std::optional<TListFetched> list_;
  std::string listFileAsked_;
  bool signatureOffered_ = false;
  unsigned generation_ = 0;                // of the channel in use
  std::deque<TPackageFetch> reopenedFor_;  // the files a new channel is opened for
};

}  // namespace pellucid
