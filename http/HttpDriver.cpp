#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/UpdateRun.h"
#include "http/ProxyRoute.h"
#include "http/TransferFlag.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

// A list is a few kilobytes; anything far larger is not one.
constexpr qint64 kMaxListBytes = 16 * 1024 * 1024;
constexpr int kFirstErrorStatus = 400;
constexpr qint64 kReadChunk = 64 * 1024;

// The proxy that the download would take to url, in Qt's terms.
QNetworkProxy ListProxy(const std::string& url, const TNetworkSettings& settings) {
  const std::optional<TProxy> proxy = RouteFor(SplitRequestUrl(url), settings.Proxy).Proxy;
  if (!proxy) return QNetworkProxy(QNetworkProxy::NoProxy);
  return QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromStdString(proxy->Endpoint.Name),
                       proxy->Endpoint.Port, QString::fromStdString(GbkToUtf8(proxy->User)),
                       QString::fromStdString(GbkToUtf8(proxy->Password)));
}

// The system store plus the configured CA file, as the download trusts them.
QSslConfiguration ListTrust(const TNetworkSettings& settings) {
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

struct TListReply {
  int Status = 0;  // the HTTP status; 0 when the scheme has none
  std::string Reason;
  std::string Body;
};

// The reply to a GET of url. The event loop keeps running meanwhile; a close of the run ends
// the wait. Raises with the failure's text when no complete reply arrives; an HTTP error
// status is a reply like any other.
TListReply FetchListReply(TUpdateRun& run, const std::string& url) {
  QNetworkAccessManager manager;
  manager.setProxy(ListProxy(url, run.Network()));
  QNetworkRequest request(QUrl(QString::fromStdString(GbkToUtf8(url))));
  request.setSslConfiguration(ListTrust(run.Network()));
  request.setTransferTimeout(run.Options().HeaderTimeoutMs);
  QNetworkReply* reply = manager.get(request);
  reply->setParent(nullptr);
  std::unique_ptr<QNetworkReply> owner(reply);

  // The body is taken as it arrives, so that a list near the cap is held once, not in Qt's
  // buffer and in copies of it as well.
  reply->setReadBufferSize(kReadChunk);
  std::string body;
  bool tooLarge = false;
  const auto take = [&] {
    while (reply->bytesAvailable() > 0 && !tooLarge) {
      const QByteArray chunk = reply->read(kReadChunk);
      if (static_cast<qint64>(body.size()) + chunk.size() > kMaxListBytes) {
        tooLarge = true;
        reply->abort();
        return;
      }
      if (body.empty()) {
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced > 0)
          body.reserve(static_cast<std::size_t>(std::min(announced, kMaxListBytes)));
      }
      body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    }
  };
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, take);
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QObject::connect(&run, &TUpdateRun::closed, &loop, [&] { reply->abort(); });
  if (!reply->isFinished()) loop.exec();
  take();

  if (run.Stage() == kStageClosed) return {};
  if (tooLarge) throw std::runtime_error("update list larger than 16 MiB");
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Qt reports an error status as an error too; any other error means the transfer itself
  // failed, also after a status line and part of the body arrived.
  if (reply->error() != QNetworkReply::NoError && status < kFirstErrorStatus) {
    throw std::runtime_error(Utf8ToGbk(reply->errorString().toStdString()));
  }
  return {status,
          ShownReason(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()),
          std::move(body)};
}

// The list text at url; an HTTP error status is a failed fetch, named by its status.
std::string FetchListText(TUpdateRun& run, const std::string& url) {
  TListReply reply = FetchListReply(run, url);
  if (reply.Status >= kFirstErrorStatus) {
    throw std::runtime_error("HTTP " + std::to_string(reply.Status) +
                             (reply.Reason.empty() ? "" : " " + reply.Reason));
  }
  return std::move(reply.Body);
}

// The detached signature lies beside the list, as minisign names it. A server without it
// answers with an error page, which is no signature file.
constexpr const char* kSignatureSuffix = ".minisig";

}  // namespace

void TUpdateRun::tmrWebDownloadTimer() {
  TStepScope scope(*this);
  tmrWebDownload.stop();
  // A transfer further down the stack pumps events: no stage may start under it.
  if (FTransferActive) {
    tmrWebDownload.start();
    return;
  }
  switch (FStage) {
    case kStageList:
      GetUpdateList();
      view_.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
      if (FStage != kStageClosed && (!FUpdateList || FUpdateList->empty())) Close();
      break;
    case kStageDownload:
      view_.ShowPage(1);
      DownloadListedFiles();
      break;
    default:
      RunInstallStage();
      break;
  }
}

void TUpdateRun::GetUpdateList() {
  TStepScope scope(*this);
  const auto fetchError = [this](const std::string& message) {
    view_.Ask({TranslateText(Builtin(Txt::Error)) + ":" + message + "." +
                   TranslateText(Builtin(Txt::WillExit)),
               TranslateText(Builtin(Txt::GetListCaption)), TBoxIcon::Error, TBoxButtons::Ok});
    Close();
  };

  std::string body;
  std::string signature;
  try {
    TTransferFlag active(FTransferActive);
    body = FetchListText(*this, FListUrl);
    if (ListKeyConfigured() && FStage != kStageClosed) {
      signature = FetchListReply(*this, FListUrl + kSignatureSuffix).Body;
    }
  } catch (const std::exception& e) {
    fetchError(e.what());
    return;
  }
  if (FStage == kStageClosed) return;
  if (!AcceptList(body, signature)) {
    if (FStage != kStageClosed) Close();
    return;
  }

  try {
    if (!FUpdateList) FUpdateList.emplace();
    if (ParseUpdateList(body)) {
      for (std::size_t i = 0; FUpdateList && i < FUpdateList->size(); ++i) {
        if (ShowEntry((*FUpdateList)[i])) {
          SetStage(kStageDownload);
          tmrWebDownload.start();
        }
      }
    } else {
      view_.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
      FNothingToDo = true;
      view_.Ask(
          {TranslateText(Builtin(Txt::NothingToUpgrade)), {}, TBoxIcon::None, TBoxButtons::Ok});
      Close();
    }
  } catch (const std::exception& e) {
    fetchError(e.what());
  }
}

void TUpdateRun::DownloadListedFiles() {
  TStepScope scope(*this);
  FPendingCount = 0;
  for (std::size_t i = 0; FUpdateList && i < FUpdateList->size(); ++i) {
    if (FStage == kStageClosed) return;
    ++FFileIndex;
    TUpdate& entry = (*FUpdateList)[i];
    if (!CheckEntry(entry)) {
      if (static_cast<std::size_t>(FFileIndex) == FUpdateList->size()) {
        FinishDownloads();
        return;
      }
      continue;
    }
    ++FPendingCount;
    try {
      DownloadFile(entry, static_cast<std::int32_t>(i));
    } catch (const std::exception& e) {
      view_.Ask({e.what(), kDownloadCaption, TBoxIcon::Error, TBoxButtons::Ok});
    }
  }
  if (FStage == kStageDownload) FinishDownloads();
}

}  // namespace pellucid
