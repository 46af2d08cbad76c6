#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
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

// Content and server errors stand for an HTTP error status; every other error means the
// transfer itself failed, also after a status line and part of the body arrived.
bool IsStatusError(QNetworkReply::NetworkError error) {
  return (error >= QNetworkReply::ContentAccessDenied &&
          error <= QNetworkReply::UnknownContentError) ||
         (error >= QNetworkReply::InternalServerError &&
          error <= QNetworkReply::UnknownServerError);
}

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

// The list text at url. The event loop keeps running meanwhile; a close of the run ends the
// wait. Raises with the failure's text when no complete reply arrives; an HTTP error status
// is a reply like any other, whose body the parser judges.
std::string FetchListText(TUpdateRun& run, const std::string& url) {
  QNetworkAccessManager manager;
  manager.setProxy(ListProxy(url, run.Network()));
  QNetworkRequest request(QUrl(QString::fromStdString(GbkToUtf8(url))));
  request.setSslConfiguration(ListTrust(run.Network()));
  request.setTransferTimeout(run.Options().HeaderTimeoutMs);
  QNetworkReply* reply = manager.get(request);
  reply->setParent(nullptr);
  std::unique_ptr<QNetworkReply> owner(reply);

  QEventLoop loop;
  bool tooLarge = false;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
    if (received > kMaxListBytes && !tooLarge) {
      tooLarge = true;
      reply->abort();
    }
  });
  QObject::connect(&run, &TUpdateRun::closed, &loop, [&] { reply->abort(); });
  if (!reply->isFinished()) loop.exec();

  if (run.Stage() == kStageClosed) return {};
  if (tooLarge) throw std::runtime_error("update list larger than 16 MiB");
  const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
  if (reply->error() != QNetworkReply::NoError && !(answered && IsStatusError(reply->error()))) {
    throw std::runtime_error(Utf8ToGbk(reply->errorString().toStdString()));
  }
  const QByteArray body = reply->readAll();
  return std::string(body.constData(), static_cast<std::size_t>(body.size()));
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
      signature = FetchListText(*this, FListUrl + kSignatureSuffix);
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
