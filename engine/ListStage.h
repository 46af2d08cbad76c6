#pragma once
// The list stage: the list the transport fetched is proven, read and shown, and the run moves
// on to the downloads when an entry is shown.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ServerWait.h"
#include "engine/StageWork.h"
#include "engine/TUpdate.h"
#include "protocol/ListRollout.h"
#include "sign/Rollout.h"

namespace pellucid {

class TUpdateRun;

class TListStage final : public TStageWork {
 public:
  explicit TListStage(TUpdateRun& run);

  void Tick() override;
  void ListFetched(TListFetched fetched) override;
  bool ConnectionEnded() override;
  void Stop() override { serverWait_.Stop(); }

  // ---- reading the list (ListReading.cpp)
  static std::string ExtractBetween(const std::string& S, const std::string& StartTag,
                                    const std::string& EndTag);
  static std::string ReplaceAll(const std::string& S, const std::string& Old,
                                const std::string& New);
  // The entries of the list file, all or none.
  bool ParseUpdateList(const std::string& Text);
  // Splits the TCP list text into entries, applying the display rule to each.
  void ParseTcpList(const std::string& Text);
  // The display rule for one entry; true when it got a row.
  bool ShowEntry(const TUpdate& Entry);
  void AddListRow(const std::string& Name, const std::string& Size, const std::string& Ver);

  // ---- trust (ListTrust.cpp)
  // With a key in Client.ini: true when the list and its signature file are signed by it,
  // fresh and not older than a list accepted before; otherwise the refusal is logged and
  // shown, and false returned. Without a key: true.
  bool AcceptList(std::string_view list, std::string_view signatureFile);
  bool ListKeyConfigured() const;

  // ---- the staged rollout (Rollout.cpp)
  // True when the release of files is offered to this installation; otherwise the run is
  // logged and ended as having nothing to do.
  bool ReleaseOffered(const TRollout& rollout, const std::vector<TReleaseFile>& files);
  // Client.ini's InstallId, made and written there when absent.
  const std::string& InstallId();

  // ---- what the outcome report names (ReportAddress.cpp)
  // The report address of a list the run trusts becomes Client.ini's: the one it names, or
  // none when it names none.
  void TakeReportUrl(std::string_view listText);
  // The digest of the release the list names, in hex; empty before one was read.
  const std::string& Release() const { return release_; }
  // The serial of the signed list accepted; 0 without one.
  std::int64_t Serial() const { return serial_; }

 private:
  void ListFileFetched(const TListFetched& fetched);
  void TcpListFetched(const TListFetched& fetched);
  void OfferedFileFetched(const TListFetched& fetched);
  // After a TCP list was read: on to the downloads, or the end of an empty list.
  void TcpListRead(const std::string& whyEmpty);
  void Failed(const TListFetched& fetched);
  void FetchError(const std::string& message);
  // The box is the one of an empty list; the run fails, and the log says why.
  void ListUnreadable(const std::string& why);
  // The release of the list file just parsed, noted for the report and held to the file's
  // rollout tag (over HTTP, and as a TCP server's offered file).
  bool ListFileOffered(std::string_view listText);
  // Shows the entries; on to the downloads when one got a row.
  void ShowListFile();

  TUpdateRun& run_;
  TServerWait serverWait_;
  void NoteRelease(const std::vector<TReleaseFile>& files);

  std::string FInstallId;  // read or made when a staged list first asks for it
  std::string release_;
  std::int64_t serial_ = 0;
};

}  // namespace pellucid
