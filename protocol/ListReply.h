#pragma once
// The list reply of the TCP protocol: the list text in letter form, zlib-compressed. The
// client inflates it into a zero-filled area and reads the letters up to the first zero.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucid {

inline constexpr std::size_t kListArea = 8192;
// The most list text whose letters still end at a zero inside the area.
inline constexpr std::size_t kMaxListText = (kListArea - 1) / 2;

// The published list file and its detached signature, which a server may offer through the
// file command besides the listed packages.
inline constexpr std::string_view kListFileName = "update.txt";
inline constexpr std::string_view kListSignatureName = "update.txt.minisig";

std::string EncodeListReply(std::string_view text);
// The list text of a reply payload. Throws ZlibError for a damaged stream and
// std::length_error when the letters fill the whole area.
std::string DecodeListReply(std::string_view payload);

// A reply that also names the files the server offers besides the listed ones. The names
// follow the zero that ends the letters, where a client that reads only the letters never
// looks; nullopt when letters and names do not fit the area together.
std::optional<std::string> EncodeListReply(std::string_view text,
                                           const std::vector<std::string>& offers);

// The most list text whose letters fit the area beside these names (kMaxListText for none).
std::size_t MaxListTextBeside(const std::vector<std::string>& offers);

// A name a server gives among its offers, where the room allows it, to say that it answers
// file requests sent one after another without waiting, each in full and in order.
inline constexpr std::string_view kFilesInFlightOffer = "files-in-flight";

// The list files a server names in its reply: update.txt, and its signature when published.
std::vector<std::string> ListFileOffers(bool withSignature);
// The most list text a server's reply holds beside the names it always gives: the list files
// and moreOffers (the report command of a server that collects reports).
std::size_t ServerReplyRoom(bool withSignature, const std::vector<std::string>& moreOffers);
// What a server names beside a list text of textSize bytes: the list files, requests in flight
// where that name does not change whether the text fits, and moreOffers.
std::vector<std::string> ServerOffers(std::size_t textSize, bool withSignature,
                                      const std::vector<std::string>& moreOffers = {});

struct TListReply {
  std::string Payload;
  // False when the reply holds no entry: the text does not fit, or not beside the names.
  bool HoldsList = true;
};
// The reply a server sends: the text with the names after it when both fit. When they do not,
// no entry and the names, for the client fetches the whole list file by them; a client that
// reads only the reply then finds nothing rather than part of the release or a list without
// its signature. Without names, the text alone when it fits, else no entry.
TListReply MakeListReply(std::string_view text, const std::vector<std::string>& offers);

struct TListReplyText {
  std::string Text;
  std::vector<std::string> Offers;  // empty from a server that names none
};
// Throws as DecodeListReply does.
TListReplyText ReadListReply(std::string_view payload);

}  // namespace pellucid
