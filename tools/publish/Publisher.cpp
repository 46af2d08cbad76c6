#include "tools/publish/Publisher.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "toolkit/Gbk.h"
#include "toolkit/uSDK.h"

namespace fs = std::filesystem;

namespace pellucid {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kUrlMax = 255;

struct TPublished {
  std::string Name;  // GBK, "\" separators, with ".Zzip"
  std::string Ver;
  std::uintmax_t Size = 0;
  std::string Url;
};

// Deflates source into destination chunk by chunk as one RFC 1950 zlib stream.
void DeflateFile(const fs::path& source, const fs::path& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw TPublishError("cannot read " + source.string());
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) throw TPublishError("cannot write " + destination.string());

  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) throw TPublishError("zlib init failed");
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&stream, deflateEnd);
  std::vector<char> input(kChunk);
  std::vector<char> output(kChunk);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    in.read(input.data(), static_cast<std::streamsize>(input.size()));
    if (in.bad()) throw TPublishError("cannot read " + source.string());
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(in.gcount());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(output.data());
      stream.avail_out = static_cast<uInt>(output.size());
      if (deflate(&stream, flush) == Z_STREAM_ERROR) throw TPublishError("zlib failed");
      out.write(output.data(), static_cast<std::streamsize>(output.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  out.close();
  if (!out) throw TPublishError("cannot write " + destination.string());
}

// Unreserved bytes and "/" stay; everything else is written as %XX of its UTF-8 bytes, so
// that the request line holds no blank and the web server finds the file by its name.
std::string UrlEncodePath(const std::string& utf8) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative char would
  // index outside kHex. A blank (0x20) becomes "%20", the byte 0xE4 "%E4".
  for (unsigned char c : utf8) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "help<version>.chm" carries its version in its name; the run compares that one.
std::string HelpVersion(const std::string& name) {
  const std::string lower = AsciiLower(name);
  if (lower.size() > 8 && lower.starts_with("help") && lower.ends_with(".chm")) {
    return name.substr(4, name.size() - 8);
  }
  return {};
}

std::vector<fs::path> ReleaseFiles(const fs::path& releaseDir) {
  std::error_code ec;
  if (!fs::is_directory(releaseDir, ec)) {
    throw TPublishError("cannot read release folder " + releaseDir.string());
  }
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(releaseDir, ec);
  if (ec) throw TPublishError("cannot read " + releaseDir.string() + ": " + ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw TPublishError("cannot read " + it->path().string() + ": " + ec.message());
    if (it->is_regular_file(ec)) {
      files.push_back(fs::relative(it->path(), releaseDir));
    } else if (!it->is_directory(ec)) {
      throw TPublishError("not a regular file: " + it->path().string());
    }
  }
  if (ec) throw TPublishError("cannot read " + releaseDir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

std::string ListText(const std::vector<TPublished>& entries) {
  std::string text =
      "[update]\r\n<FileCount>" + std::to_string(entries.size()) + "</FileCount>\r\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const TPublished& e = entries[i];
    text += "<FileName" + n + ">" + e.Name + "</FileName" + n + ">" + "<Ver" + n + ">" + e.Ver +
            "</Ver" + n + ">" + "<Size" + n + ">" + std::to_string(e.Size) + "</Size" + n + ">" +
            "<Url" + n + ">" + e.Url + "</Url" + n + ">\r\n";
  }
  return text + "[/update]\r\n";
}

}  // namespace

int PublishRelease(const fs::path& releaseDir, const fs::path& outDir, std::string baseUrl) {
  if (!baseUrl.ends_with('/')) baseUrl += '/';
  const std::vector<fs::path> files = ReleaseFiles(releaseDir);
  const fs::path downloadDir = outDir / "Download";
  std::error_code ec;
  fs::create_directories(downloadDir, ec);
  if (ec) throw TPublishError("cannot create " + downloadDir.string() + ": " + ec.message());

  // Every package is made under a temporary name first, so that a file that cannot be read
  // leaves the published folder as it was.
  std::vector<TPublished> entries;
  std::vector<std::pair<fs::path, fs::path>> made;  // temporary name, final name
  try {
    for (const fs::path& relative : files) {
      const fs::path source = releaseDir / relative;
      const std::string relativeUtf8 = relative.generic_string() + ".Zzip";
      const fs::path package = downloadDir / (relative.string() + ".Zzip");
      fs::create_directories(package.parent_path(), ec);
      if (ec) throw TPublishError("cannot create " + package.parent_path().string());
      const fs::path partial = package.string() + ".part";
      made.emplace_back(partial, package);
      DeflateFile(source, partial);

      TPublished entry;
      entry.Name = Utf8ToGbk(relativeUtf8);
      std::replace(entry.Name.begin(), entry.Name.end(), '/', '\\');
      entry.Ver = HelpVersion(relative.filename().string());
      if (entry.Ver.empty()) entry.Ver = ReadFileVer(source.string());
      entry.Size = fs::file_size(partial, ec);
      if (ec) throw TPublishError("cannot read " + partial.string() + ": " + ec.message());
      entry.Url = baseUrl + "Download/" + UrlEncodePath(relativeUtf8);
      if (entry.Url.size() > kUrlMax) {
        throw TPublishError("URL longer than 255 characters: " + entry.Url);
      }
      entries.push_back(std::move(entry));
    }
  } catch (const TPublishError&) {
    for (const auto& [partial, package] : made) fs::remove(partial, ec);
    throw;
  }
  for (const auto& [partial, package] : made) {
    fs::rename(partial, package, ec);
    if (ec) throw TPublishError("cannot write " + package.string() + ": " + ec.message());
  }

  // Written whole under another name first: a reader never sees half a list.
  const fs::path list = downloadDir / "update.txt";
  const fs::path partialList = downloadDir / "update.txt.part";
  {
    std::ofstream out(partialList, std::ios::binary | std::ios::trunc);
    out << ListText(entries);
    out.close();
    if (!out) throw TPublishError("cannot write " + partialList.string());
  }
  fs::rename(partialList, list, ec);
  if (ec) throw TPublishError("cannot write " + list.string() + ": " + ec.message());
  return static_cast<int>(entries.size());
}

}  // namespace pellucid
