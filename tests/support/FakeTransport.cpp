#include "tests/support/FakeTransport.h"

#include <gtest/gtest.h>

#include <QObject>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace pellucid::test {

namespace {

std::int64_t SizeOf(const std::filesystem::path& path) {
  // The error_code overload reports a missing file without throwing; it counts as 0 bytes, so a
  // resume then writes the whole package.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

void Write(const std::filesystem::path& path, std::string_view bytes, bool append) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

class TFakeTransport final : public TTransport {
 public:
  TFakeTransport(TTransportConfig config, TFakeScript& script)
      : config_(std::move(config)), script_(script), context_(std::make_unique<QObject>()) {
    script_.live_ = this;
  }
  ~TFakeTransport() override {
    // A newer transport may already have registered itself, and its pointer must survive the end
    // of this one.
    if (script_.live_ == this) script_.live_ = nullptr;
  }
  TFakeTransport(const TFakeTransport&) = delete;
  TFakeTransport& operator=(const TFakeTransport&) = delete;

  void SetEvents(TTransportEvents events) override { events_ = std::move(events); }
  void FetchList(bool withSignature) override;
  void FetchPackage(const TPackageFetch& fetch) override;
  void Stop() override;
  std::string ShownName(const TPackageFetch& fetch) const override {
    return Tcp() ? fetch.FileName : fetch.Url;
  }
  std::string SourceName(const TPackageFetch& fetch) const override { return ShownName(fetch); }
  TTransportHabits Habits() const override {
    return {.ShowsListPage = !Tcp(),
            .PlaceBoxNamesPlace = !Tcp(),
            .Caption = Tcp() ? TDownloadCaption::DownLoad : TDownloadCaption::Download};
  }
  TReportSender ReportSender() const override {
    if (Tcp()) return {};
    TFakeScript* script = &script_;
    return [script](const TReportPost& post) { return script->Post(post); };
  }
  int MostInFlight() const override { return script_.MostInFlight; }

  void Release();
  int Pending() const { return pending_; }

 private:
  bool Tcp() const { return KindOf(config_) == TTransportKind::Tcp; }
  // Hands deliver to the event loop; it runs there unless Stop() came first.
  void Post(std::function<void()> deliver);
  // Writes what the outcome leaves at Target and posts the events that report it.
  void End(const TPackageFetch& fetch, const TFakePackage& package);
  void PostOutcome(TPackageFetched fetched);

  TTransportConfig config_;
  TFakeScript& script_;
  TTransportEvents events_;
  std::unique_ptr<QObject> context_;          // gone with the transport, so are its posts
  std::map<std::size_t, TPackageFetch> out_;  // the fetches under way, by index
  bool listing_ = false;
  bool connected_ = false;
  bool stopped_ = false;
  int pending_ = 0;
};

void TFakeTransport::Post(std::function<void()> deliver) {
  ++pending_;
  // Without the queued type, a call from the context's own thread would run deliver at once,
  // inside the fetch that posted it.
  QMetaObject::invokeMethod(
      context_.get(),
      [this, deliver = std::move(deliver)] {
        // The count falls for dropped events too, so after Stop() it still drains to 0 as the loop
        // runs.
        --pending_;
        if (!stopped_) deliver();
      },
      Qt::QueuedConnection);
}

void TFakeTransport::FetchList(bool withSignature) {
  script_.Calls.push_back({.Kind = TFakeCall::TKind::FetchList, .WithSignature = withSignature});
  listing_ = true;
  connected_ = true;
  if (script_.List.Busy > 0) {
    --script_.List.Busy;
    Post([this, busy = TServerBusy{script_.List.RetryAfter}] {
      listing_ = false;
      connected_ = false;
      if (events_.ListFetched) {
        events_.ListFetched(
            {.Cause = Tcp() ? kFakeTcpBusyCause : kFakeHttpBusyCause,
             .Failure = Tcp() ? TListFailure::ConnectionEnded : TListFailure::FetchError,
             .Busy = busy});
      }
    });
    return;
  }
  const TFakeList list = script_.List;
  switch (list.End) {
    case TFakeList::TEnd::Stalled:
      return;
    case TFakeList::TEnd::Failed:
      if (Tcp()) {
        Post([this] {
          listing_ = false;
          connected_ = false;
          if (events_.ConnectionEnded) events_.ConnectionEnded();
        });
      } else {
        Post([this, cause = list.Cause] {
          listing_ = false;
          if (events_.ListFetched) events_.ListFetched({.Cause = cause});
        });
      }
      return;
    case TFakeList::TEnd::Received: {
      // Over TCP the signature travels inside the list text, or beside the list file.
      TListFetched fetched{.Received = true,
                           .Form = !Tcp()          ? TListForm::ListFile
                                   : list.ListFile ? TListForm::OfferedFile
                                                   : TListForm::TcpText,
                           .Text = list.Text};
      if (withSignature && (!Tcp() || list.ListFile)) fetched.Signature = list.Signature;
      Post([this, fetched = std::move(fetched)]() mutable {
        listing_ = false;
        if (events_.ListFetched) events_.ListFetched(std::move(fetched));
      });
      return;
    }
  }
}

void TFakeTransport::FetchPackage(const TPackageFetch& fetch) {
  script_.Calls.push_back({.Kind = TFakeCall::TKind::FetchPackage, .Fetch = fetch});
  if (Tcp() && !connected_) return;
  if (static_cast<int>(out_.size()) >= script_.MostInFlight && !stopped_) {
    ADD_FAILURE() << "more fetches asked for than may be under way at once";
  }
  out_[fetch.Index] = fetch;
  const auto scripted = script_.Packages.find(fetch.FileName);
  if (scripted == script_.Packages.end()) {
    ADD_FAILURE() << "no package scripted for " << fetch.FileName;
    PostOutcome({.Index = fetch.Index, .Cause = "not scripted"});
    return;
  }
  if (scripted->second.Busy > 0) {
    --scripted->second.Busy;
    PostOutcome({.Index = fetch.Index,
                 .Status = 503,
                 .Cause = "HTTP 503",
                 .Busy = TServerBusy{scripted->second.RetryAfter}});
    return;
  }
  if (scripted->second.End == TFakeEnd::Stalled) return;
  End(fetch, scripted->second);
}

void TFakeTransport::End(const TPackageFetch& fetch, const TFakePackage& package) {
  using TEnd = TPackageFetched::TEnd;
  const auto size = static_cast<std::int64_t>(package.Bytes.size());
  TPackageFetched fetched{.Index = fetch.Index, .End = TEnd::Complete, .Status = Tcp() ? 0 : 200};
  switch (package.End) {
    case TFakeEnd::Complete:
    case TFakeEnd::Stalled:  // released
      Write(fetch.Target, package.Bytes, false);
      fetched.Bytes = size;
      break;
    case TFakeEnd::Resumed:
      if (package.Notice) {
        Write(fetch.Target, package.Bytes, false);
        fetched.Bytes = size;
      } else {
        const std::int64_t onDisk = std::min(SizeOf(fetch.Target), size);
        Write(fetch.Target,
              std::string_view(package.Bytes).substr(static_cast<std::size_t>(onDisk)), true);
        fetched.Bytes = size - onDisk;
        if (!Tcp()) fetched.Status = 206;
      }
      break;
    case TFakeEnd::HashMismatch: {
      std::string wrong = package.Bytes;
      for (char& c : wrong) c = static_cast<char>(~c);
      Write(fetch.Target, wrong, false);
      fetched.Bytes = size;
      break;
    }
    case TFakeEnd::Refused:
      fetched.End = TEnd::RouteRefused;
      fetched.Status = 0;
      fetched.Refusal = package.Refusal;
      fetched.Detail = package.Refusal == TPackageFetched::TRefusal::Certificate
                           ? kFakeCertificateDetail
                           : kFakeProxyDetail;
      fetched.Cause = fetched.Detail;
      break;
    case TFakeEnd::DiskFull: {
      std::error_code ec;
      std::filesystem::remove(fetch.Target, ec);
      fetched.End = TEnd::DiskFull;
      fetched.Cause = kFakeDiskFullCause;
      break;
    }
    case TFakeEnd::ConnectionLost:
      if (Tcp()) {
        Post([this] {
          out_.clear();
          connected_ = false;
          if (events_.ConnectionEnded) events_.ConnectionEnded();
        });
        return;
      }
      Write(fetch.Target, std::string_view(package.Bytes).substr(0, package.Bytes.size() / 2),
            false);
      fetched.End = TEnd::ConnectionLost;
      fetched.Bytes = size / 2;
      fetched.Cause = kFakeConnectionLostCause;
      break;
  }
  // As the real transports do: through the events that name the fetch, where they are set.
  if (package.Notice) {
    Post([this, index = fetch.Index, notice = *package.Notice] {
      if (events_.PackageNotice) {
        events_.PackageNotice(index, notice);
      } else if (events_.Notice) {
        events_.Notice(notice);
      }
    });
  }
  if (fetched.End == TEnd::Complete) {
    Post([this, index = fetch.Index, size] {
      if (events_.PackageProgress) {
        events_.PackageProgress(index, size, size);
      } else if (events_.Progress) {
        events_.Progress(size, size);
      }
    });
  }
  PostOutcome(std::move(fetched));
}

void TFakeTransport::PostOutcome(TPackageFetched fetched) {
  // The boxes each transport shows for its failures: over TCP only a failed write has one.
  if (!Tcp()) {
    using TEnd = TPackageFetched::TEnd;
    using TShown = TPackageFetched::TShown;
    fetched.Shown = fetched.End == TEnd::RouteRefused     ? TShown::RouteRefused
                    : fetched.End == TEnd::DiskFull       ? TShown::DiskFull
                    : fetched.End == TEnd::ConnectionLost ? TShown::ConnectionLost
                                                          : TShown::Nothing;
  }
  Post([this, fetched = std::move(fetched)]() mutable {
    out_.erase(fetched.Index);
    if (events_.PackageFetched) events_.PackageFetched(std::move(fetched));
  });
}

void TFakeTransport::Release() {
  if (stopped_ || out_.empty()) return;
  const TPackageFetch fetch = out_.begin()->second;
  const auto scripted = script_.Packages.find(fetch.FileName);
  if (scripted != script_.Packages.end()) End(fetch, scripted->second);
}

void TFakeTransport::Stop() {
  script_.Calls.push_back({.Kind = TFakeCall::TKind::Stop});
  stopped_ = true;
  connected_ = false;
}

TTransportFactory TFakeScript::Factory() {
  // The lambda holds a pointer to this script, so the script must outlive the factory as well as
  // its transports.
  return [this](const TTransportConfig& config) -> std::unique_ptr<TTransport> {
    Config = config;
    return std::make_unique<TFakeTransport>(config, *this);
  };
}

void TFakeScript::Release() {
  if (live_ != nullptr) live_->Release();
}

int TFakeScript::Pending() const { return live_ != nullptr ? live_->Pending() : 0; }

std::vector<std::string> TFakeScript::FetchedNames() const {
  std::vector<std::string> names;
  for (const TFakeCall& call : Calls) {
    // A package asked for again after a busy answer appears once per call.
    if (call.Kind == TFakeCall::TKind::FetchPackage) names.push_back(call.Fetch.FileName);
  }
  return names;
}

std::size_t TFakeScript::Count(TFakeCall::TKind kind) const {
  return static_cast<std::size_t>(std::count_if(
      Calls.begin(), Calls.end(), [kind](const TFakeCall& c) { return c.Kind == kind; }));
}

std::vector<TReportPost> TFakeScript::Reports() const {
  const std::lock_guard lock(reportsMutex_);
  return reports_;
}

bool TFakeScript::Post(const TReportPost& post) {
  TFakeCollector collector;
  {
    const std::lock_guard lock(reportsMutex_);
    reports_.push_back(post);
    collector = Collector;
  }
  const auto answered = std::chrono::steady_clock::now() + collector.Answers;
  std::this_thread::sleep_until(std::min(answered, post.Deadline));
  return collector.Acknowledges && answered < post.Deadline;
}

}  // namespace pellucid::test
