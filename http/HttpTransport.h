#pragma once
// The HTTP way to the server: the list fetched by Qt's network access, each package by the
// system's own exchange on a worker thread, so that the window never waits on a socket.
#include <QNetworkAccessManager>
#include <QObject>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "http/HttpTransfer.h"
#include "transport/Transport.h"

class QNetworkReply;

namespace pellucid {

class THttpTransport final : public TTransport {
 public:
  THttpTransport(std::string listUrl, THttpSettings settings);
  ~THttpTransport() override;
  THttpTransport(const THttpTransport&) = delete;
  THttpTransport& operator=(const THttpTransport&) = delete;

  void SetEvents(TTransportEvents events) override { events_ = std::move(events); }
  void FetchList(bool withSignature) override;
  void FetchPackage(const TPackageFetch& fetch) override;
  void Stop() override;
  bool Active() const override;
  std::string ShownName(const TPackageFetch& fetch) const override;
  std::string SourceName(const TPackageFetch& fetch) const override { return fetch.Url; }

 private:
  struct TListReply;
  // The status of a finished reply, or why it did not finish.
  static TListReply ReplyOf(const QNetworkReply& reply, bool tooLarge);
  // "HTTP <status> <reason>", as a failed fetch names an error status.
  static std::string StatusCause(const TListReply& reply);
  void GetListFile(const std::string& url, bool isSignature);
  void ListFileArrived(const TListReply& reply, bool isSignature);
  void EndListFetch(TListFetched fetched);
  // Runs on the run's thread once the worker has finished.
  void PackageDone(TPackageFetched fetched);
  void JoinWorker();

  std::string listUrl_;
  THttpSettings settings_;
  TTransportEvents events_;
  // Owns what the worker posts back: gone with the transport, so are the posts.
  std::unique_ptr<QObject> context_;
  std::unique_ptr<QNetworkAccessManager> manager_;
  QNetworkReply* reply_ = nullptr;  // the list file under way
  bool withSignature_ = false;
  TListFetched list_;
  std::thread worker_;
  bool fetching_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace pellucid
