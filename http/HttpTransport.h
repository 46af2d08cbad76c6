#pragma once
// The HTTP way to the server: the list and each package by the system's own exchange on a
// worker thread, so that the window never waits on a socket.
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpTransfer.h"
#include "http/ReportPost.h"
#include "transport/Transport.h"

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
  std::string ShownName(const TPackageFetch& fetch) const override;
  std::string SourceName(const TPackageFetch& fetch) const override { return fetch.Url; }
  TTransportHabits Habits() const override {
    return {
        .ShowsListPage = true, .PlaceBoxNamesPlace = true, .Caption = TDownloadCaption::Download};
  }
  TReportSender ReportSender() const override { return HttpReportSender(settings_); }
  int MostInFlight() const override;

 private:
  // "HTTP <status> <reason>", as a failed fetch names an error status.
  static std::string StatusCause(const THttpTransfer::TTextReply& reply);
  void GetListFile(const std::string& url, bool isSignature);
  void ListFileArrived(const THttpTransfer::TTextReply& reply, bool isSignature);
  void EndListFetch(TListFetched fetched);
  // Runs on the run's thread once the worker has finished.
  void PackageDone(TPackageFetched fetched);
  // Hands job to a worker: one waiting for work, or a new one while fewer than the most in
  // flight run.
  void Enqueue(std::function<void()> job);
  // Runs call on the run's thread, unless the transport is gone.
  void Post(std::function<void()> call);
  // A worker's loop: one fetch after another, until the transport goes.
  void Work();
  // From a worker: the newest progress of each fetch, told once however many blocks arrive
  // meanwhile; a body's end is told just before the fetch's outcome, with no wake-up of its own.
  void PostProgress(std::size_t index, std::int64_t done, std::int64_t total);
  // Tells the progress stored and not told yet.
  void ShowProgress();
  void TellNotice(std::size_t index, TFetchNotice notice);
  // A connection left open by an earlier fetch, for the next one, on whichever worker.
  TKeptConnection TakeKept();
  void ReturnKept(TKeptConnection kept);

  std::string listUrl_;
  THttpSettings settings_;
  TTransportEvents events_;
  // Owns what the worker posts back: gone with the transport, so are the posts.
  std::unique_ptr<QObject> context_;
  bool withSignature_ = false;
  TListFetched list_;
  std::mutex keptMutex_;
  std::vector<TKeptConnection> kept_;
  TSharedRatePacer sharedPacer_;
  // Threads kept for the whole run, started as fetches need them: a thread per package cost
  // a tenth of a small package's time.
  std::vector<std::thread> workers_;
  std::mutex jobsMutex_;
  std::condition_variable jobsChanged_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idleWorkers_ = 0;
  bool closing_ = false;
  bool fetching_ = false;
  bool listFetching_ = false;
  std::atomic<bool> stop_{false};
  std::mutex progressMutex_;
  struct TProgressNow {
    std::int64_t Done = 0;
    std::int64_t Total = 0;
  };
  std::map<std::size_t, TProgressNow> progressUnshown_;  // by fetch index
  bool progressPosted_ = false;
};

}  // namespace pellucid
