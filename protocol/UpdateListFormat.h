#pragma once
// The two forms of the update list: the HTTP list file and the TCP list text. Both the client
// and pellucidsync-server read lists here, so that they agree on every list. Texts are GBK
// bytes; tags and separators never match inside a double-byte character.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/PatchTags.h"

namespace pellucid {

struct TListEntry {
  std::string FileName, Ver, Size, Url;
  // SHA-256 (hex) of the package and of the installed file; empty when not listed.
  std::string PackageHash{}, FileHash{};
  // Patches from earlier versions of the installed file (HTTP list only).
  std::vector<TListedPatch> Patches{};
};

// Tag words of the HTTP list that carry an entry's hashes ("<PackageHash1>hex</PackageHash1>");
// readers that know only the four entry fields pass over them. The TCP list carries them as
// the fourth and fifth field of a record.
inline constexpr std::string_view kPackageHashTag = "PackageHash";
inline constexpr std::string_view kFileHashTag = "FileHash";

// The text between the first startTag and the first endTag of s, the end searched from the
// start of s; a missing start tag counts as position 0.
std::string_view BetweenTags(std::string_view s, std::string_view startTag,
                             std::string_view endTag);

// The most bytes of a list file a client takes in.
inline constexpr std::size_t kMaxListFileBytes = 16 * 1024 * 1024;

// The most entries a list may have. Each costs the run about 300 bytes however short its
// text: this many keep a whole run under 64 MiB beside a list at its 16 MiB cap, and a
// release of this many files is far beyond any real one.
inline constexpr std::size_t kMaxListEntries = 65535;

// The count of an HTTP list as ReadUpdateList honours it; nullopt when it refuses the list.
std::optional<std::int32_t> UpdateListCount(std::string_view text);

// An entry the reader refuses: its number in the list, its name, and why, in English for the
// log. The other entries are read as if it were not there.
struct TRefusedEntry {
  std::size_t Number = 0;
  std::string FileName;
  std::string Why;
};

// Why the reader refuses an entry of this name, empty when it takes it: a name holding "<" or
// ">" (which Windows forbids) was made to look like list tags.
std::string EntryNameRefusal(std::string_view fileName);

// The entries of an HTTP list file in list order; nullopt when it is no list: no block
// between "[update]" and "[/update]", a count that is not a DecimalInteger, a count of 0, or
// more entries than the block can hold or kMaxListEntries. A negative count gives no entries.
// A field's value runs from its opening tag to the next closing tag of the same word and
// number (when one follows), and what stands inside it is never taken as a tag. Refused
// entries are left out, and added to refused when given.
std::optional<std::vector<TListEntry>> ReadUpdateList(
    std::string_view text, std::vector<TRefusedEntry>* refused = nullptr);

// Why ReadUpdateList refuses the text, in English for the logs; empty when it takes it (a
// reader that runs out of memory refuses a list this accepts).
std::string ListRefusal(std::string_view text);

// ReadUpdateList one entry at a time, for a reader that keeps entries in its own form: begin
// receives the number of entries counted before the first; each receives the entries taken
// and refused the entries refused, in list order; false when the list is refused, or when
// memory ran out (after begin, some entries may have been handed on).
bool ForEachListEntry(std::string_view text, const std::function<void(std::size_t)>& begin,
                      const std::function<void(TListEntry&&)>& each,
                      const std::function<void(TRefusedEntry&&)>& refused = {});

// One of the list's own tags (the count, the rollout) as the reader finds it: outside every
// entry's value, the first opening tag, and its value up to the next closing tag.
struct TListTagText {
  bool Found = false;     // an opening tag stands in the block
  bool Closed = false;    // a closing tag follows it
  std::string_view Text;  // its value; without a closing tag, the rest of the block
};
// word: "FileCount", the rollout's, the report address's or the connections' tag word; any
// other word is never found.
TListTagText HttpListTag(std::string_view listText, std::string_view word);

// The entries of the TCP list text: each record ends at '#' and holds name, version, size
// and the two hashes separated by '&'; further fields and the text after the last '#' are
// ignored. Url is empty.
std::vector<TListEntry> SplitTcpList(std::string_view text);

}  // namespace pellucid
