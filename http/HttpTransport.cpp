#include "http/HttpTransport.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "http/ProxyRoute.h"
#include "http/RetryAfter.h"
#include "http/UrlHelpers.h"
#include "toolkit/Gbk.h"
#include "toolkit/UpdateListFormat.h"
#include "toolkit/UrlText.h"

namespace pellucid {

namespace {

constexpr auto kMaxListBytes = static_cast<qint64>(kMaxListFileBytes);
constexpr int kFirstErrorStatus = 400;
constexpr qint64 kReadChunk = 64 * 1024;
// The detached signature lies beside the list, as minisign names it.
constexpr const char* kSignatureSuffix = ".minisig";

// The proxy that the download would take to url, in Qt's terms.
QNetworkProxy ListProxy(const std::string& url, const THttpSettings& settings) {
  const std::optional<TProxy> proxy = RouteFor(SplitRequestUrl(url), settings.Proxy).Proxy;
  if (!proxy) return QNetworkProxy(QNetworkProxy::NoProxy);
  return QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromStdString(proxy->Endpoint.Name),
                       proxy->Endpoint.Port, QString::fromStdString(GbkToUtf8(proxy->User)),
                       QString::fromStdString(GbkToUtf8(proxy->Password)));
}

// The system store plus the configured CA file, as the download trusts them.
QSslConfiguration ListTrust(const THttpSettings& settings) {
  QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
  if (!settings.CaFile.empty() &&
      !trust.addCaCertificates(QString::fromStdString(settings.CaFile.string()))) {
    throw std::runtime_error("CA file " + Utf8ToGbk(settings.CaFile.string()) + " cannot be read");
  }
  return trust;
}

// The server's reason phrase as a box may show it: printable ASCII, cut short.
std::string ShownReason(const QByteArray& reason) {
  constexpr qsizetype kMaxShown = 64;
  std::string shown;
  for (const char c : reason.left(kMaxShown)) shown += c >= ' ' && c <= '~' ? c : '?';
  return shown;
}

}  // namespace

struct THttpTransport::TListReply {
  int Status = 0;  // the HTTP status; 0 when the scheme has none
  std::string Reason;
  std::string Body;
  std::string Failure;  // why no complete reply arrived (GBK); an error status is a reply
  std::string RetryAfter;
};

THttpTransport::TListReply THttpTransport::ReplyOf(const QNetworkReply& reply, bool tooLarge) {
  TListReply arrived;
  arrived.Status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (tooLarge) {
    arrived.Failure = "update list larger than 16 MiB";
  } else if (reply.error() != QNetworkReply::NoError && arrived.Status < kFirstErrorStatus) {
    // Qt reports an error status as an error too; any other error means the transfer itself
    // failed, also after part of the body arrived.
    arrived.Failure = Utf8ToGbk(reply.errorString().toStdString());
  }
  arrived.Reason =
      ShownReason(reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
  arrived.RetryAfter = reply.rawHeader("Retry-After").toStdString();
  return arrived;
}

std::string THttpTransport::StatusCause(const TListReply& reply) {
  return "HTTP " + std::to_string(reply.Status) + (reply.Reason.empty() ? "" : " " + reply.Reason);
}

THttpTransport::THttpTransport(std::string listUrl, THttpSettings settings)
    : listUrl_(std::move(listUrl)),
      settings_(std::move(settings)),
      context_(std::make_unique<QObject>()) {}

THttpTransport::~THttpTransport() {
  stop_ = true;
  {
    const std::lock_guard lock(jobsMutex_);
    closing_ = true;
  }
  jobsChanged_.notify_one();
  if (worker_.joinable()) worker_.join();
  if (reply_ != nullptr) {
    QObject::disconnect(reply_, nullptr, nullptr, nullptr);
    reply_->abort();
    reply_->deleteLater();
  }
}

void THttpTransport::FetchList(bool withSignature) {
  withSignature_ = withSignature;
  list_ = {};
  GetListFile(listUrl_, false);
}

void THttpTransport::GetListFile(const std::string& url, bool isSignature) {
  if (!manager_) manager_ = std::make_unique<QNetworkAccessManager>();
  QNetworkRequest request(QUrl(QString::fromStdString(GbkToUtf8(url))));
  try {
    if (std::optional<std::string> refusal = UrlRefusal(TrimControls(url))) {
      throw std::runtime_error(*refusal);
    }
    manager_->setProxy(ListProxy(url, settings_));
    request.setSslConfiguration(ListTrust(settings_));
  } catch (const std::exception& e) {
    const std::string cause = e.what();
    // Reported from the event loop, as every outcome is.
    QMetaObject::invokeMethod(
        context_.get(), [this, cause] { EndListFetch({.Cause = cause}); }, Qt::QueuedConnection);
    return;
  }
  request.setTransferTimeout(settings_.HeaderTimeoutMs);
  QNetworkReply* reply = manager_->get(request);
  reply_ = reply;
  // The body is taken as it arrives, so that a list near the cap is held once, not in Qt's
  // buffer and in copies of it as well.
  reply->setReadBufferSize(kReadChunk);
  auto body = std::make_shared<std::string>();
  auto tooLarge = std::make_shared<bool>(false);
  const auto take = [reply, body, tooLarge] {
    while (reply->bytesAvailable() > 0 && !*tooLarge) {
      const QByteArray chunk = reply->read(kReadChunk);
      if (static_cast<qint64>(body->size()) + chunk.size() > kMaxListBytes) {
        *tooLarge = true;
        reply->abort();
        return;
      }
      if (body->empty()) {
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced > 0)
          body->reserve(static_cast<std::size_t>(std::min(announced, kMaxListBytes)));
      }
      body->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    }
  };
  QObject::connect(reply, &QNetworkReply::readyRead, context_.get(), take);
  QObject::connect(reply, &QNetworkReply::finished, context_.get(),
                   [this, reply, body, tooLarge, take, isSignature] {
                     take();
                     reply_ = nullptr;
                     reply->deleteLater();
                     TListReply arrived = ReplyOf(*reply, *tooLarge);
                     arrived.Body = std::move(*body);
                     ListFileArrived(arrived, isSignature);
                   });
}

void THttpTransport::ListFileArrived(const TListReply& reply, bool isSignature) {
  if (stop_) return;
  if (!reply.Failure.empty()) {
    EndListFetch({.Cause = reply.Failure});
    return;
  }
  // A busy server may hold back the signature as well as the list: the fetch is tried again
  // whole.
  if (IsBusyStatus(reply.Status)) {
    EndListFetch(
        {.Cause = StatusCause(reply),
         .Busy = TServerBusy{ParseRetryAfter(reply.RetryAfter, std::chrono::system_clock::now())}});
    return;
  }
  if (isSignature) {
    // A server without the signature answers with an error page, which is no signature file.
    list_.Signature = reply.Body;
    EndListFetch(std::move(list_));
    return;
  }
  // An HTTP error status is a failed fetch, named by its status.
  if (reply.Status >= kFirstErrorStatus) {
    EndListFetch({.Cause = StatusCause(reply)});
    return;
  }
  list_.Received = true;
  list_.Text = reply.Body;
  if (withSignature_) {
    GetListFile(listUrl_ + kSignatureSuffix, true);
  } else {
    EndListFetch(std::move(list_));
  }
}

void THttpTransport::EndListFetch(TListFetched fetched) {
  if (stop_) return;
  if (!fetched.Cause.empty()) fetched.Received = false;
  if (events_.ListFetched) events_.ListFetched(std::move(fetched));
}

void THttpTransport::FetchPackage(const TPackageFetch& fetch) {
  fetching_ = true;
  QObject* context = context_.get();
  const auto post = [context](auto call) {
    QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
  };
  THttpTransfer::TReports reports{
      .Progress = [this](std::int64_t done, std::int64_t total) { PostProgress(done, total); },
      .Notice =
          [this, post](TFetchNotice notice) {
            post([this, notice] {
              if (!stop_ && events_.Notice) events_.Notice(notice);
            });
          },
  };
  {
    const std::lock_guard lock(jobsMutex_);
    jobs_.push_back([this, fetch, reports = std::move(reports), post] {
      THttpTransfer transfer(settings_, stop_, reports, settings_.KeepAlive ? &kept_ : nullptr);
      TPackageFetched fetched = transfer.Run(fetch);
      post([this, fetched = std::move(fetched)]() mutable { PackageDone(std::move(fetched)); });
    });
  }
  jobsChanged_.notify_one();
  if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
}

void THttpTransport::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobsMutex_);
      jobsChanged_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (closing_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void THttpTransport::PostProgress(std::int64_t done, std::int64_t total) {
  {
    const std::lock_guard lock(progressMutex_);
    progressDone_ = done;
    progressTotal_ = total;
    progressUnshown_ = true;
    if (done >= total || std::exchange(progressPosted_, true)) return;
  }
  QMetaObject::invokeMethod(
      context_.get(), [this] { ShowProgress(); }, Qt::QueuedConnection);
}

void THttpTransport::ShowProgress() {
  std::int64_t done = 0;
  std::int64_t total = 0;
  {
    const std::lock_guard lock(progressMutex_);
    progressPosted_ = false;
    if (!std::exchange(progressUnshown_, false)) return;
    done = progressDone_;
    total = progressTotal_;
  }
  if (!stop_ && events_.Progress) events_.Progress(done, total);
}

void THttpTransport::PackageDone(TPackageFetched fetched) {
  ShowProgress();
  fetching_ = false;
  if (stop_) return;
  if (events_.PackageFetched) events_.PackageFetched(std::move(fetched));
}

void THttpTransport::Stop() {
  // The worker sees the flag within one wait slice and posts nothing the run will hear.
  stop_ = true;
  if (reply_ != nullptr) reply_->abort();
}

bool THttpTransport::Active() const { return !stop_ && (fetching_ || reply_ != nullptr); }

std::string THttpTransport::ShownName(const TPackageFetch& fetch) const {
  return ShownUrlPath(SplitRequestUrl(fetch.Url).Path);
}

}  // namespace pellucid
