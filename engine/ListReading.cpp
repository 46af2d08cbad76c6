#include <cstddef>
#include <string_view>
#include <utility>

#include "engine/ListStage.h"
#include "engine/UpdateRun.h"
#include "protocol/ListConnections.h"
#include "protocol/PackageNames.h"
#include "protocol/UpdateListFormat.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

// The text after the last "\\" or "/" that is not the trail byte of a double-byte character.
std::string_view FileNamePart(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); i += GbkCharLength(path, i)) {
    if (path[i] == '\\' || path[i] == '/') start = i + 1;
  }
  return path.substr(start);
}

}  // namespace

std::string TListStage::ExtractBetween(const std::string& S, const std::string& StartTag,
                                       const std::string& EndTag) {
  return std::string(BetweenTags(S, StartTag, EndTag));
}

std::string TListStage::ReplaceAll(const std::string& S, const std::string& Old,
                                   const std::string& New) {
  return ReplaceGbkText(S, Old, New);
}

bool TListStage::ParseUpdateList(const std::string& Text) {
  std::vector<TUpdate>& list = run_.State().FUpdateList;
  // All entries or none: the room for them all is made before the first is added, and a
  // failure after that takes back what was added.
  const std::size_t before = list.size();
  const bool read = ForEachListEntry(
      Text, [&list](std::size_t count) { list.reserve(list.size() + count); },
      [&list](TListEntry&& e) {
        list.push_back({std::move(e.FileName), std::move(e.Ver), std::move(e.Size),
                        std::move(e.Url), false, std::move(e.PackageHash), std::move(e.FileHash),
                        std::move(e.Patches)});
      },
      [this](TRefusedEntry&& r) { run_.AddHint(r.FileName + ": " + r.Why); });
  if (!read) list.resize(before);
  if (read) run_.State().ListConnections = HttpListConnections(Text);
  return read;
}

void TListStage::ParseTcpList(const std::string& Text) {
  std::vector<TUpdate>& list = run_.State().FUpdateList;
  for (TListEntry& e : SplitTcpList(Text)) {
    list.push_back({std::move(e.FileName),
                    std::move(e.Ver),
                    std::move(e.Size),
                    {},
                    false,
                    std::move(e.PackageHash),
                    std::move(e.FileHash)});
    ShowEntry(list.back());
  }
}

bool TListStage::ShowEntry(const TUpdate& Entry) {
  const std::string name = ReplaceAll(Entry.FileName, ".Zzip", "");
  if (NamesClientExe(name) &&
      AsciiLower(name) != AsciiLower(FileNamePart(run_.State().FClientExe))) {
    return false;
  }
  AddListRow(name, Entry.Size, Entry.Ver);
  return true;
}

void TListStage::AddListRow(const std::string& Name, const std::string& Size,
                            const std::string& Ver) {
  run_.View().AddListRow(Name, Size, Ver);
}

}  // namespace pellucid
