// The list reply as the client reads it (inflate into the list area, then the scrambler's
// letters) and the same bytes as list text and as letters: whatever the client accepts, the
// server's encoder gives back, with the names of the files it offers; every text that fits
// comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/ListReply.h"
#include "toolkit/ZlibInflater.h"
#include "toolkit/uSDK.h"

namespace {

using pellucid::DecodeListReply;
using pellucid::EncodeListReply;
using pellucid::TToolKit;

void ReadReply(std::string_view payload) {
  std::string text;
  try {
    text = DecodeListReply(payload);
  } catch (const pellucid::ZlibError&) {
    return;
  } catch (const std::length_error&) {
    return;
  }
  if (text.size() > pellucid::kMaxListText) __builtin_trap();
  if (DecodeListReply(EncodeListReply(text)) != text) __builtin_trap();
  // The names of offered files after the letters never change what the letters say.
  const pellucid::TListReplyText offered = pellucid::ReadListReply(payload);
  if (offered.Text != text) __builtin_trap();
  if (const auto again = EncodeListReply(text, offered.Offers)) {
    if (pellucid::ReadListReply(*again).Offers != offered.Offers) __builtin_trap();
  }
}

void SendText(std::string_view text) {
  try {
    if (DecodeListReply(EncodeListReply(text)) != text) __builtin_trap();
  } catch (const std::length_error&) {
    if (text.size() <= pellucid::kMaxListText) __builtin_trap();
    return;
  }
  if (text.size() > pellucid::kMaxListText) __builtin_trap();
}

// Letters that the encoder can have written: capital pairs standing for a byte each.
bool AreLetters(std::string_view letters) {
  if (letters.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < letters.size(); i += 2) {
    if (letters[i] < 'A' || letters[i] > 'Z' || letters[i + 1] < 'A' || letters[i + 1] > 'Z') {
      return false;
    }
    if ((letters[i] - 'A') * 26 + (letters[i + 1] - 'A') > 255) return false;
  }
  return true;
}

void Unscramble(std::string_view letters) {
  const std::string plain = TToolKit::DecodeStr(letters);
  if (plain.size() != letters.size() / 2) __builtin_trap();
  if (AreLetters(letters) && TToolKit::EncodeStr(plain) != letters) __builtin_trap();
  if (TToolKit::DecodeStr(TToolKit::EncodeStr(letters)) != letters) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReadReply(bytes);
  SendText(bytes);
  Unscramble(bytes);
  return 0;
}
