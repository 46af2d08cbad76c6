/*
 * Finds one resource by type and name in a PE image, an ELF image or a bare .res stream, and turns
 * version blocks and string-table entries into GBK text. The public readers wrap their input in a
 * ByteSource; FindResourceIn picks the format from the first bytes and returns a copy of the
 * resource's raw bytes. FileVersionFromBlock works on such a block alone, walking its nested nodes
 * down to the version text. Parsing goes through Bytes, whose range checks turn bad offsets into
 * zeros or empty views, while a failed search travels up as nullopt.
 */
#include "toolkit/VersionResource.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <vector>

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

// Nothing larger is ever loaded: a resource section or resource beyond this is damage.
constexpr std::uint64_t kMaxLoadBytes = std::uint64_t{256} << 20;
// The directory tree of a PE file comes before the resource data it points to; only this much
// of the section is read for it, so a large embedded resource is not loaded to find another.
constexpr std::uint64_t kMaxTreeBytes = std::uint64_t{16} << 20;

// The standard Windows numbers: string tables have resource type 6, a version block has type 16
// and name 1.
constexpr std::uint16_t kRtString = 6;
constexpr std::uint16_t kRtVersion = 16;
constexpr std::uint16_t kVsVersionInfo = 1;

// Rounds up to a multiple of 4; adding 3 first leaves multiples where they are: 5 becomes 8, 8
// stays 8.
constexpr std::uint64_t Align4(std::uint64_t v) { return (v + 3) & ~std::uint64_t{3}; }

// Little-endian fields of a byte buffer; a field outside the buffer reads as 0, so callers
// check Has() where the difference matters.
struct Bytes {
  // Not owned: the buffer must outlive this object and the views Sub() returns.
  std::string_view data;

  // Subtracts instead of adding, so a huge offset plus length cannot wrap round and pass. With 10
  // bytes, offset 8 and length 4 fail because 4 > 2; a zero length at offset 10 passes.
  bool Has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data.size() && length <= data.size() - offset;
  }
  // Builds the value from its highest byte down, so neither the host's byte order nor alignment
  // matters: bytes 34 12 give 0x12, then 0x1234.
  std::uint64_t Field(std::uint64_t offset, unsigned width) const {
    if (!Has(offset, width)) return 0;
    std::uint64_t v = 0;
    for (unsigned i = width; i > 0; --i) {
      v = (v << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(offset + i - 1)]);
    }
    return v;
  }
  std::uint16_t U16(std::uint64_t offset) const {
    return static_cast<std::uint16_t>(Field(offset, 2));
  }
  std::uint32_t U32(std::uint64_t offset) const {
    return static_cast<std::uint32_t>(Field(offset, 4));
  }
  std::uint64_t U64(std::uint64_t offset) const { return Field(offset, 8); }
  // An empty view can mean a range outside the buffer or a length of zero; callers that must tell
  // them apart ask Has() first.
  std::string_view Sub(std::uint64_t offset, std::uint64_t length) const {
    if (!Has(offset, length)) return {};
    return data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
};

// Random access to a file or a buffer; a range not wholly inside, or beyond the load limit,
// gives nothing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  virtual std::optional<std::string> Read(std::uint64_t offset, std::uint64_t length) = 0;

 protected:
  // The load limit is tested here, before Read allocates, so a damaged length field cannot ask for
  // a giant buffer.
  bool InRange(std::uint64_t offset, std::uint64_t length) const {
    return length <= kMaxLoadBytes && offset <= Size() && length <= Size() - offset;
  }
};

// Keeps a view of the caller's bytes, which must outlive the source; Read hands out copies, so
// results do not depend on them.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::uint64_t Size() const override { return data_.size(); }
  std::optional<std::string> Read(std::uint64_t offset, std::uint64_t length) override {
    if (!InRange(offset, length)) return std::nullopt;
    return std::string(
        data_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  }

 private:
  std::string_view data_;
};

class FileSource final : public ByteSource {
 public:
  // A file that does not open keeps size 0, so a read of one byte or more fails the range check
  // and no separate error state is needed.
  explicit FileSource(const std::filesystem::path& path) : file_(path, std::ios::binary) {
    if (!file_) return;
    file_.seekg(0, std::ios::end);
    const std::streamoff end = file_.tellg();
    // tellg() gives -1 on failure, which must not be cast to a huge unsigned size.
    if (end > 0) size_ = static_cast<std::uint64_t>(end);
  }
  std::uint64_t Size() const override { return size_; }
  std::optional<std::string> Read(std::uint64_t offset, std::uint64_t length) override {
    if (!InRange(offset, length)) return std::nullopt;
    std::string out(static_cast<std::size_t>(length), '\0');
    // An earlier short read leaves the stream in a failed state, in which the seek and read below
    // would do nothing.
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(out.data(), static_cast<std::streamsize>(length));
    // Catches a file that became shorter after its size was taken, so a partly filled buffer is
    // not returned.
    if (static_cast<std::uint64_t>(file_.gcount()) != length) return std::nullopt;
    return out;
  }

 private:
  std::ifstream file_;
  std::uint64_t size_ = 0;
};

// A resource type or name as a caller asks for it: a number, a text (compared ignoring ASCII
// case, as Windows does), or the first one found.
struct ResKey {
  // Any is the default, so ResKey{} takes the first entry found; the PE lookup uses that at the
  // language level.
  enum class Kind { Id, Name, Any } kind = Kind::Any;
  std::uint16_t id = 0;
  std::string name;  // GBK
};

ResKey IdKey(std::uint16_t id) { return {ResKey::Kind::Id, id, {}}; }

// "#123" names resource number 123, as in FindResource.
ResKey TextKey(std::string_view text) {
  // Six characters are '#' and five digits, enough for the largest id, 65535. Longer text, or
  // digits that do not convert, is kept as a literal name.
  if (text.size() <= 6 && text.starts_with('#')) {
    if (const auto id = DecimalDigits<std::uint16_t>(text.substr(1))) return IdKey(*id);
  }
  return {ResKey::Kind::Name, 0, std::string(text)};
}

// The leading byte carries the top bits and tells the sequence length, later bytes carry six bits
// each: U+4E2D becomes E4 B8 AD. Surrogates must be replaced before the call, since they would be
// encoded like other values here.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE bytes (an odd last byte is ignored) to GBK; a lone surrogate becomes U+FFFD first.
std::string Utf16ToGbk(std::string_view utf16) {
  const Bytes b{utf16};
  std::string utf8;
  const std::size_t units = utf16.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t cp = b.U16(2 * i);
    // A high surrogate in the last unit has no partner to read and falls through to the
    // replacement below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = b.U16(2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // index skips the second half only when the pair is valid, so a wrong partner is still
        // handled in its own turn.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    AppendUtf8(utf8, cp);
  }
  return Utf8ToGbk(utf8);
}

// UTF-16 units starting at offset up to (not including) a zero unit; nothing when no zero
// unit comes before the end of the buffer. end receives the offset after the zero unit.
std::optional<std::string_view> ZeroTerminatedUtf16(const Bytes& b, std::uint64_t offset,
                                                    std::uint64_t& end) {
  // Steps by whole units, so two zero bytes that straddle a unit boundary do not end the text: 41
  // 00 00 42 is 0x0041, 0x4200. end is left untouched on failure.
  for (std::uint64_t p = offset; b.Has(p, 2); p += 2) {
    if (b.U16(p) == 0) {
      end = p + 2;
      return b.Sub(offset, p - offset);
    }
  }
  return std::nullopt;
}

// Converts the stored name to GBK first, the encoding of the wanted name. Any is not handled here,
// so callers test for it before calling.
bool NameMatches(const ResKey& want, std::string_view utf16Name) {
  return want.kind == ResKey::Kind::Name && GbkEqualsIgnoreCase(Utf16ToGbk(utf16Name), want.name);
}

// A Name key does not match a numeric entry, even when its text consists of digits.
bool IdMatches(const ResKey& want, std::uint32_t id) {
  return want.kind == ResKey::Kind::Any || (want.kind == ResKey::Kind::Id && want.id == id);
}

// --- PE: the resource directory tree of the image ---

struct PeSection {
  // virtualAddress is the section's place in the loaded image, relative to its base; the raw
  // fields are its size and place in the file.
  std::uint32_t virtualAddress = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawPointer = 0;
};

// The section whose file bytes hold [rva, rva + length).
const PeSection* SectionOf(const std::vector<PeSection>& sections, std::uint64_t rva,
                           std::uint64_t length) {
  for (const PeSection& s : sections) {
    // The first test keeps the unsigned subtractions from wrapping. For a section at 0x3000 with
    // 0x200 raw bytes, address 0x3100 with length 0x100 just fits and 0x101 does not.
    if (rva >= s.virtualAddress && rva - s.virtualAddress <= s.rawSize &&
        length <= s.rawSize - (rva - s.virtualAddress)) {
      return &s;
    }
  }
  return nullptr;
}

// Offset (from the root) of the entry target matching want in the directory at dirOffset;
// the target's high bit tells a subdirectory from a data entry.
std::optional<std::uint32_t> FindDirectoryEntry(const Bytes& tree, std::uint64_t dirOffset,
                                                const ResKey& want) {
  if (!tree.Has(dirOffset, 16)) return std::nullopt;
  // The 16-byte directory header ends with two counts, named entries and then numbered ones. Both
  // kinds lie in one table of 8-byte entries right after it, so one loop covers them.
  const std::uint64_t count =
      std::uint64_t{tree.U16(dirOffset + 12)} + std::uint64_t{tree.U16(dirOffset + 14)};
  // Checking the whole table once lets the loop read entries without testing each; otherwise
  // fields past the end would read as 0 and could pass for an id.
  if (!tree.Has(dirOffset + 16, count * 8)) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t entry = dirOffset + 16 + i * 8;
    const std::uint32_t nameField = tree.U32(entry);
    const std::uint32_t target = tree.U32(entry + 4);
    bool match = false;
    // The high bit marks a name: the other bits are the offset, from the root of the tree, of a
    // 16-bit unit count followed by the UTF-16 text. Without the bit the field is the id itself.
    if (nameField & 0x80000000u) {
      const std::uint64_t at = nameField & 0x7FFFFFFFu;
      const std::uint64_t length = std::uint64_t{tree.U16(at)} * 2;
      // A name that runs out of the buffer ends the whole search, even if a later entry would
      // match.
      if (!tree.Has(at, 2 + length)) return std::nullopt;
      match = want.kind == ResKey::Kind::Any || NameMatches(want, tree.Sub(at + 2, length));
    } else {
      match = IdMatches(want, nameField);
    }
    if (match) return target;
  }
  return std::nullopt;
}

// Goes from the DOS header to the PE headers, the section table and the resource root, then down
// three directory levels (type, name, language) to a data entry that locates the bytes.
std::optional<std::string> FindInPe(ByteSource& src, const ResKey& type, const ResKey& name) {
  const std::optional<std::string> dos = src.Read(0, 64);
  if (!dos) return std::nullopt;
  // The DOS header holds the file offset of the PE signature at 0x3C.
  const std::uint64_t peOffset = Bytes{*dos}.U32(0x3C);
  // 4 signature bytes and the 20-byte COFF header; the fields read below are therefore 4 further
  // on than in the COFF header alone.
  const std::optional<std::string> coff = src.Read(peOffset, 24);
  if (!coff || coff->compare(0, 4, std::string_view("PE\0\0", 4)) != 0) return std::nullopt;
  const Bytes coffBytes{*coff};
  const std::uint16_t sectionCount = coffBytes.U16(6);
  const std::uint16_t optionalSize = coffBytes.U16(20);
  const std::optional<std::string> optional = src.Read(peOffset + 24, optionalSize);
  if (!optional) return std::nullopt;
  const Bytes opt{*optional};
  std::uint64_t directories = 0;
  // The magic tells PE32 from PE32+, whose wider address fields move the data directories from
  // offset 96 to 112.
  if (opt.U16(0) == 0x10B) {
    directories = 96;
  } else if (opt.U16(0) == 0x20B) {
    directories = 112;
  } else {
    return std::nullopt;
  }
  const std::uint32_t kResourceDirectory = 2;
  // The number of directories is stored just before the first one. A header too short for it reads
  // as 0 and is refused as well.
  if (opt.U32(directories - 4) <= kResourceDirectory ||
      !opt.Has(directories + kResourceDirectory * 8, 8)) {
    return std::nullopt;
  }
  const std::uint32_t rootRva = opt.U32(directories + kResourceDirectory * 8);
  if (rootRva == 0) return std::nullopt;

  // The section table starts where the optional header ends by its stated size, which need not be
  // the usual one.
  const std::optional<std::string> table =
      src.Read(peOffset + 24 + optionalSize, std::uint64_t{sectionCount} * 40);
  if (!table) return std::nullopt;
  const Bytes tableBytes{*table};
  std::vector<PeSection> sections;
  for (std::uint64_t i = 0; i < sectionCount; ++i) {
    sections.push_back(
        {tableBytes.U32(i * 40 + 12), tableBytes.U32(i * 40 + 16), tableBytes.U32(i * 40 + 20)});
  }
  // Asks for 16 bytes, the header of the root directory; the full extent of the tree is not known
  // yet.
  const PeSection* home = SectionOf(sections, rootRva, 16);
  if (!home) return std::nullopt;
  const std::uint64_t rootInSection = rootRva - home->virtualAddress;
  // The buffer starts at the root because offsets inside the tree count from there, not from the
  // start of the section.
  const std::optional<std::string> treeData =
      src.Read(std::uint64_t{home->rawPointer} + rootInSection,
               std::min<std::uint64_t>(home->rawSize - rootInSection, kMaxTreeBytes));
  if (!treeData) return std::nullopt;
  const Bytes tree{*treeData};

  const std::optional<std::uint32_t> typeTarget = FindDirectoryEntry(tree, 0, type);
  // The type and name levels must lead to subdirectories, so a clear high bit here means damage;
  // the bit is masked off to get the offset.
  if (!typeTarget || !(*typeTarget & 0x80000000u)) return std::nullopt;
  const std::optional<std::uint32_t> nameTarget =
      FindDirectoryEntry(tree, *typeTarget & 0x7FFFFFFFu, name);
  if (!nameTarget || !(*nameTarget & 0x80000000u)) return std::nullopt;
  // The last level lists languages; the first entry is taken whatever its language.
  const std::optional<std::uint32_t> dataEntry =
      FindDirectoryEntry(tree, *nameTarget & 0x7FFFFFFFu, ResKey{});
  // Here the high bit must be clear: the target is a 16-byte data entry, not another directory.
  if (!dataEntry || (*dataEntry & 0x80000000u) || !tree.Has(*dataEntry, 16)) return std::nullopt;

  // Unlike the offsets in the tree, this is an address in the loaded image, so it needs its own
  // section lookup and may lie outside the section of the tree.
  const std::uint32_t dataRva = tree.U32(*dataEntry);
  const std::uint32_t dataSize = tree.U32(*dataEntry + 4);
  const PeSection* dataSection = SectionOf(sections, dataRva, dataSize);
  if (!dataSection) return std::nullopt;
  // Turns the address into a file offset: a section at 0x3000 stored at 0x2000 puts address 0x3100
  // at 0x2100.
  return src.Read(std::uint64_t{dataSection->rawPointer} + dataRva - dataSection->virtualAddress,
                  dataSize);
}

// --- .res stream: RESOURCEHEADER records, each DWORD aligned ---

struct ResField {
  bool isId = false;
  std::uint16_t id = 0;
  std::string_view utf16Name;
};

// Reads a type or name field and moves offset past it only on success, so the name can be read
// right after the type. FF FF 10 00 is id 16 and takes 4 bytes; anything not starting with 0xFFFF
// is zero-terminated text. The name is a view into header.
std::optional<ResField> ReadResField(const Bytes& header, std::uint64_t& offset) {
  if (!header.Has(offset, 2)) return std::nullopt;
  if (header.U16(offset) == 0xFFFF) {
    if (!header.Has(offset, 4)) return std::nullopt;
    const ResField field{true, header.U16(offset + 2), {}};
    offset += 4;
    return field;
  }
  std::uint64_t end = 0;
  const std::optional<std::string_view> name = ZeroTerminatedUtf16(header, offset, end);
  if (!name) return std::nullopt;
  offset = end;
  return ResField{false, 0, *name};
}

bool FieldMatches(const ResKey& want, const ResField& field) {
  return field.isId ? IdMatches(want, field.id)
                    : want.kind == ResKey::Kind::Any || NameMatches(want, field.utf16Name);
}

// Walks the records in order and returns the data of the first match. A record whose sizes or
// fields do not fit ends the search with nothing, since the place of the next one cannot be relied
// on.
std::optional<std::string> FindInRes(std::string_view stream, const ResKey& type,
                                     const ResKey& name) {
  const Bytes res{stream};
  std::uint64_t pos = 0;
  while (res.Has(pos, 8)) {
    const std::uint32_t dataSize = res.U32(pos);
    const std::uint32_t headerSize = res.U32(pos + 4);
    // 16 bytes are the two sizes plus the shortest type and name, 4 bytes each. The minimum also
    // makes pos grow on every round, so the loop ends.
    if (headerSize < 16 || !res.Has(pos, headerSize) || !res.Has(pos + headerSize, dataSize)) {
      return std::nullopt;
    }
    // Starts after the two size fields and stops at the header's end, so an unterminated name
    // cannot run into the data.
    const Bytes header{res.Sub(pos + 8, headerSize - 8)};
    std::uint64_t at = 0;
    const std::optional<ResField> typeField = ReadResField(header, at);
    const std::optional<ResField> nameField =
        typeField ? ReadResField(header, at) : std::optional<ResField>();
    if (!nameField) return std::nullopt;
    if (FieldMatches(type, *typeField) && FieldMatches(name, *nameField)) {
      return std::string(res.Sub(pos + headerSize, dataSize));
    }
    // Data is padded to 4 bytes without the padding being counted in dataSize: header 32 and data
    // 5 at position 0 put the next record at 40, not 37.
    pos = Align4(pos + headerSize + dataSize);
  }
  return std::nullopt;
}

// The format has no signature, so the stream is recognised by the start of the empty record that
// opens it. The length is spelled out because the literal contains zero bytes; a head under 16
// bytes cannot match.
bool LooksLikeResStream(std::string_view head) {
  static constexpr std::string_view kEmptyRecord("\0\0\0\0\x20\0\0\0\xFF\xFF\0\0\xFF\xFF\0\0", 16);
  return head == kEmptyRecord;
}

// --- ELF: the bytes of the section named ".rsrc" ---

std::optional<std::string> ElfResourceSection(ByteSource& src) {
  // 52 bytes is the whole 32-bit header; a 64-bit one is read again at its full 64 bytes.
  const std::optional<std::string> ident = src.Read(0, 52);
  if (!ident) return std::nullopt;
  const bool is64 = (*ident)[4] == 2;
  // Accepts the 32-bit and 64-bit classes, little-endian only, because Bytes reads fields in that
  // order.
  if (((*ident)[4] != 1 && !is64) || (*ident)[5] != 1) return std::nullopt;
  const std::optional<std::string> header = is64 ? src.Read(0, 64) : ident;
  if (!header) return std::nullopt;
  const Bytes h{*header};
  const std::uint64_t tableOffset = is64 ? h.U64(0x28) : h.U32(0x20);
  const std::uint16_t entrySize = h.U16(is64 ? 0x3A : 0x2E);
  const std::uint16_t count = h.U16(is64 ? 0x3C : 0x30);
  const std::uint16_t namesIndex = h.U16(is64 ? 0x3E : 0x32);
  // Entries smaller than the standard size would make fields overlap the next entry. The index
  // test also refuses an empty table, where no index is below 0.
  if (entrySize < (is64 ? 64 : 40) || namesIndex >= count) return std::nullopt;
  const std::optional<std::string> tableData =
      src.Read(tableOffset, std::uint64_t{count} * entrySize);
  if (!tableData) return std::nullopt;
  const Bytes table{*tableData};

  struct Section {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
  };
  auto section = [&](std::uint64_t i) {
    // Steps by the entry size the file states, so entries larger than the standard ones are still
    // found.
    const std::uint64_t at = i * entrySize;
    return is64 ? Section{table.U32(at), table.U32(at + 4), table.U64(at + 24), table.U64(at + 32)}
                : Section{table.U32(at), table.U32(at + 4), table.U32(at + 16), table.U32(at + 20)};
  };
  // A section of this type takes no room in the file, so its offset and size do not describe bytes
  // that can be read.
  const std::uint32_t kNoBits = 8;
  const Section names = section(namesIndex);
  if (names.type == kNoBits) return std::nullopt;
  const std::optional<std::string> nameData = src.Read(names.offset, names.size);
  if (!nameData) return std::nullopt;
  // The terminating zero is part of the comparison; without it a longer name such as ".rsrc1"
  // would match too.
  static constexpr std::string_view kRsrc(".rsrc\0", 6);
  for (std::uint64_t i = 0; i < count; ++i) {
    const Section s = section(i);
    if (s.type != kNoBits && Bytes{*nameData}.Sub(s.name, kRsrc.size()) == kRsrc) {
      return src.Read(s.offset, s.size);
    }
  }
  return std::nullopt;
}

// Looks at no more than 16 bytes to choose a parser; a shorter file gives a shorter head, and an
// empty one matches no format.
std::optional<std::string> FindResourceIn(ByteSource& src, const ResKey& type, const ResKey& name) {
  const std::optional<std::string> head = src.Read(0, std::min<std::uint64_t>(src.Size(), 16));
  if (!head) return std::nullopt;
  if (head->starts_with("MZ")) return FindInPe(src, type, name);
  // The literal is split because the hex escape would otherwise take the E as another digit.
  if (head->starts_with("\x7F"
                        "ELF")) {
    const std::optional<std::string> section = ElfResourceSection(src);
    return section ? FindInRes(*section, type, name) : std::nullopt;
  }
  if (LooksLikeResStream(*head)) {
    // A bare stream is loaded whole, so one beyond the load limit gives nothing.
    const std::optional<std::string> whole = src.Read(0, src.Size());
    return whole ? FindInRes(*whole, type, name) : std::nullopt;
  }
  return std::nullopt;
}

// --- VS_VERSIONINFO: wLength, wValueLength, wType, key, value, children, all DWORD aligned ---

struct VersionNode {
  // 1 marks a text value. The views of a node point into the version block, which must outlive it.
  std::uint16_t type = 0;
  std::string_view key;  // UTF-16
  std::string_view value;
  std::string_view valueToEnd;  // a text value is read up to its zero unit, as Windows does
  std::string_view children;
};

// Splits the node at offset into key, value and children. length is set even when the node is
// refused, so callers use it only after checking the result.
std::optional<VersionNode> ParseVersionNode(const Bytes& area, std::uint64_t offset,
                                            std::uint16_t& length) {
  length = area.U16(offset);
  // The three 16-bit fields are the least a node can have; the minimum also guarantees that
  // FindChild moves forward.
  if (!area.Has(offset, 6) || length < 6 || !area.Has(offset, length)) return std::nullopt;
  // Cut to the node's own length, so its key and value cannot run into the next sibling.
  const Bytes node{area.Sub(offset, length)};
  VersionNode result;
  const std::uint16_t valueLength = node.U16(2);
  result.type = node.U16(4);
  std::uint64_t keyEnd = 0;
  const std::optional<std::string_view> key = ZeroTerminatedUtf16(node, 6, keyEnd);
  if (!key) return std::nullopt;
  result.key = *key;
  // A text value counts UTF-16 units, a binary one bytes.
  const std::uint64_t valueStart = std::min<std::uint64_t>(Align4(keyEnd), length);
  // The stated length is clipped to what the node holds. For the key "FileVersion" the zero unit
  // ends at 6 + 22 + 2 = 30, so the value starts at 32; 8 text units end at 48, where children
  // would begin.
  const std::uint64_t valueBytes = std::min<std::uint64_t>(
      result.type == 1 ? valueLength * 2u : valueLength, length - valueStart);
  result.value = node.Sub(valueStart, valueBytes);
  result.valueToEnd = node.Sub(valueStart, length - valueStart);
  const std::uint64_t childrenStart =
      std::min<std::uint64_t>(Align4(valueStart + valueBytes), length);
  result.children = node.Sub(childrenStart, length - childrenStart);
  return result;
}

// Returns the first child whose key matches; a damaged child stops the search, because its length
// is needed to reach the next.
std::optional<VersionNode> FindChild(const VersionNode& parent, std::string_view key) {
  const Bytes area{parent.children};
  std::uint64_t pos = 0;
  while (area.Has(pos, 6)) {
    std::uint16_t length = 0;
    const std::optional<VersionNode> child = ParseVersionNode(area, pos, length);
    if (!child) return std::nullopt;
    if (GbkEqualsIgnoreCase(Utf16ToGbk(child->key), key)) return child;
    pos = Align4(pos + length);
  }
  return std::nullopt;
}

// Follows path downwards from the root node, whose own key is not compared; the first missing key
// gives nothing.
std::optional<VersionNode> QueryValue(std::string_view block,
                                      std::initializer_list<std::string_view> path) {
  std::uint16_t length = 0;
  std::optional<VersionNode> node = ParseVersionNode(Bytes{block}, 0, length);
  for (std::string_view key : path) {
    if (!node) break;
    node = FindChild(*node, key);
  }
  return node;
}

}  // namespace

std::optional<std::string> ReadVersionBlock(const std::string& fileName) {
  std::error_code ec;
  // The error_code form reports a missing or unreachable path as false instead of throwing; a
  // directory must be kept out because opening one as a stream can succeed on some systems.
  if (!std::filesystem::is_regular_file(fileName, ec)) return std::nullopt;
  FileSource src(fileName);
  return FindResourceIn(src, IdKey(kRtVersion), IdKey(kVsVersionInfo));
}

std::optional<std::string> VersionBlockFromImage(std::string_view image) {
  MemorySource src(image);
  return FindResourceIn(src, IdKey(kRtVersion), IdKey(kVsVersionInfo));
}

std::string FileVersionFromBlock(std::string_view block) {
  const std::optional<VersionNode> translation = QueryValue(block, {"VarFileInfo", "Translation"});
  // The table holds pairs of 16-bit language and code page; 4 bytes are one pair, and the first is
  // the one used.
  if (!translation || translation->value.size() < 4) return {};
  const Bytes pair{translation->value};
  char blockName[9];
  // The pair names the string block as eight hex digits, hence nine bytes with the terminator:
  // 0x0804 and 0x04B0 give "080404B0".
  std::snprintf(blockName, sizeof blockName, "%04X%04X", pair.U16(0), pair.U16(2));
  const std::optional<VersionNode> version =
      QueryValue(block, {"StringFileInfo", blockName, "FileVersion"});
  if (!version) return {};
  const Bytes text{version->valueToEnd};
  std::uint64_t end = 0;
  const std::optional<std::string_view> upToZero = ZeroTerminatedUtf16(text, 0, end);
  // Text without a zero unit is taken up to the end of its node.
  return Utf16ToGbk(upToZero ? *upToZero : version->valueToEnd);
}

std::optional<std::string> ReadStringResource(std::string_view image, std::uint32_t id) {
  // Strings are stored in bundles of 16 numbered from 1: id 100 is entry 4 of bundle 7.
  const std::uint32_t bundle = id / 16 + 1;
  // Resource ids have 16 bits; without this, ids from 1048560 up would be cut down to another
  // bundle's number.
  if (bundle > 0xFFFF) return std::nullopt;
  MemorySource src(image);
  const std::optional<std::string> data =
      FindResourceIn(src, IdKey(kRtString), IdKey(static_cast<std::uint16_t>(bundle)));
  if (!data) return std::nullopt;
  const Bytes table{*data};
  std::uint64_t pos = 0;
  // Entries have no index, so the earlier ones are stepped over: a unit count, then that many
  // units. An empty entry still takes its 2 count bytes.
  for (std::uint32_t i = 0; i < id % 16; ++i) {
    if (!table.Has(pos, 2)) return std::nullopt;
    pos += 2 + std::uint64_t{table.U16(pos)} * 2;
  }
  // A count past the end of the data reads as 0 and so ends up as a missing string.
  const std::uint64_t length = std::uint64_t{table.U16(pos)} * 2;
  // As with LoadString, an empty entry is no string.
  if (length == 0 || !table.Has(pos + 2, length)) return std::nullopt;
  return Utf16ToGbk(table.Sub(pos + 2, length));
}

// Both texts go through TextKey, so numbered and named resources are reached by the same call.
std::optional<std::string> ReadNamedResource(std::string_view image, std::string_view type,
                                             std::string_view name) {
  MemorySource src(image);
  return FindResourceIn(src, TextKey(type), TextKey(name));
}

}  // namespace pellucid
