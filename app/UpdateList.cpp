#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/UpdateRun.h"
#include "toolkit/Gbk.h"
#include "toolkit/PackageNames.h"
#include "toolkit/UpdateListFormat.h"

namespace pellucid {

namespace {

// The text after the last "\\" or "/" that is not the trail byte of a double-byte character.
std::string_view FileNamePart(std::string_view path) {
  // Stays 0 when there is no separator, so the whole path is returned; a path ending in a
  // separator gives an empty name.
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); i += GbkCharLength(path, i)) {
    if (path[i] == '\\' || path[i] == '/') start = i + 1;
  }
  return path.substr(start);
}

}  // namespace

std::string TUpdateRun::ExtractBetween(const std::string& S, const std::string& StartTag,
                                       const std::string& EndTag) {
  return std::string(BetweenTags(S, StartTag, EndTag));
}

std::string TUpdateRun::ReplaceAll(const std::string& S, const std::string& Old,
                                   const std::string& New) {
  return ReplaceGbkText(S, Old, New);
}

bool TUpdateRun::ParseUpdateList(const std::string& Text) {
  // All entries or none: the room for them all is made before the first is added, and a
  // failure after that takes back what was added.
  const std::size_t before = FUpdateList.size();
  const bool read = ForEachListEntry(
      Text, [this](std::size_t count) { FUpdateList.reserve(FUpdateList.size() + count); },
      [this](TListEntry&& e) {
        FUpdateList.push_back({std::move(e.FileName), std::move(e.Ver), std::move(e.Size),
                               std::move(e.Url), false, std::move(e.PackageHash),
                               std::move(e.FileHash), std::move(e.Patches)});
      },
      [this](TRefusedEntry&& r) { AddHint(r.FileName + ": " + r.Why); });
  if (!read) FUpdateList.resize(before);
  return read;
}

void TUpdateRun::ParseTcpList(const std::string& Text) {
  for (TListEntry& e : SplitTcpList(Text)) {
    FUpdateList.push_back({std::move(e.FileName),
                           std::move(e.Ver),
                           std::move(e.Size),
                           {},
                           false,
                           std::move(e.PackageHash),
                           std::move(e.FileHash)});
    // The result is ignored: an entry refused a row still stays in FUpdateList.
    ShowEntry(FUpdateList.back());
  }
}

bool TUpdateRun::ShowEntry(const TUpdate& Entry) {
  // Only the displayed name changes: "a.dll.Zzip" is shown as "a.dll", and the entry keeps its
  // suffix.
  const std::string name = ReplaceAll(Entry.FileName, ".Zzip", "");
  // A client executable other than the configured one gets no row. Only FClientExe loses its
  // folder first, so with "bin/Game.exe" configured, "game.exe" matches but "bin/game.exe"
  // doesn't.
  if (NamesClientExe(name) && AsciiLower(name) != AsciiLower(FileNamePart(FClientExe))) {
    return false;
  }
  AddListRow(name, Entry.Size, Entry.Ver);
  return true;
}

void TUpdateRun::AddListRow(const std::string& Name, const std::string& Size,
                            const std::string& Ver) {
  view_.AddListRow(Name, Size, Ver);
}

}  // namespace pellucid
