#include "toolkit/ScramblerKeys.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

// The key step is fed with the byte as it travels, in both directions.
std::uint16_t NextKey(std::uint16_t key, unsigned char scrambled) {
  return static_cast<std::uint16_t>((scrambled + key) * kScrambleMultiplier + kScrambleAddend);
}

}  // namespace

std::string TToolKit::EncodeStr(std::string_view Source) {
  std::string letters;
  letters.reserve(Source.size() * 2);
  std::uint16_t key = kScrambleSeed;
  for (char p : Source) {
    const auto c = static_cast<unsigned char>(static_cast<unsigned char>(p) ^ (key >> 8));
    key = NextKey(key, c);
    letters.push_back(static_cast<char>('A' + c / 26));
    letters.push_back(static_cast<char>('A' + c % 26));
  }
  return letters;
}

std::string TToolKit::DecodeStr(std::string_view Letters) {
  std::string plain;
  plain.reserve(Letters.size() / 2);
  std::uint16_t key = kScrambleSeed;
  for (std::size_t i = 0; i + 1 < Letters.size(); i += 2) {
    const int x = static_cast<unsigned char>(Letters[i]) - 'A';
    const int y = static_cast<unsigned char>(Letters[i + 1]) - 'A';
    // Foreign letters give a byte by the same formula; the low byte of a negative value is
    // its value modulo 256.
    const auto c = static_cast<unsigned char>(static_cast<unsigned>(x * 26 + y) & 0xFFu);
    plain.push_back(static_cast<char>(c ^ (key >> 8)));
    key = NextKey(key, c);
  }
  return plain;
}

}  // namespace pellucid
