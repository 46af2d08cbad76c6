// A language library for tests: fixed answers, plus inputs that make it misbehave.
// TESTLIB_NO_NOTOMSG drops the export that marks a usable library; TESTLIB_ONLY_NOTOMSG keeps
// only that one; TESTLIB_NO_MARKER leaves the "related parameters" marker untranslated.
#include <cstring>
#include <string>

namespace {

// "相关参数" in GBK.
constexpr const char* kMarker = "\xCF\xE0\xB9\xD8\xB2\xCE\xCA\xFD";

struct TPair {
  const char* from;
  const char* to;
};

constexpr TPair kMessages[] = {{"hello", "Hello!"},
                               {"%s failed", "%s went wrong"},
#ifndef TESTLIB_NO_MARKER
                               {kMarker, "Params:"},
#endif
                               {"gbk", "\xD6\xD0\xCE\xC4"}};
constexpr TPair kErrors[] = {{"12", "Disk full"}, {"text", "Error text"}};
constexpr TPair kWords[] = {{"word", "Word!"}};

const char* HugeAnswer() {
  static const std::string huge(1024 * 1024, 'x');
  return huge.c_str();
}

template <std::size_t N>
void Answer(const TPair (&table)[N], const char* src, const char** out) {
  if (std::strcmp(src, "null") == 0) {
    *out = nullptr;
    return;
  }
  if (std::strcmp(src, "empty") == 0) {
    *out = "";
    return;
  }
  if (std::strcmp(src, "huge") == 0) {
    *out = HugeAnswer();
    return;
  }
  for (const TPair& pair : table) {
    if (std::strcmp(src, pair.from) == 0) *out = pair.to;
  }
}

}  // namespace

extern "C" {

#ifndef TESTLIB_ONLY_NOTOMSG
__attribute__((visibility("default"))) void GetTransMsgInfo(const char* src, const char** out) {
  Answer(kMessages, src, out);
}
__attribute__((visibility("default"))) void GetTransErrInfo(const char* src, const char** out) {
  Answer(kErrors, src, out);
}
__attribute__((visibility("default"))) void GetTransDictInfo(const char* src, const char** out) {
  Answer(kWords, src, out);
}
__attribute__((visibility("default"))) void GetTransNoToErrInfo(const char*, const char** out) {
  *out = "";
}
__attribute__((visibility("default"))) void GetTransNoToDictInfo(const char*, const char** out) {
  *out = "";
}
#endif

#ifndef TESTLIB_NO_NOTOMSG
__attribute__((visibility("default"))) void GetTransNoToMsgInfo(const char*, const char** out) {
  *out = "";
}
#endif

}  // extern "C"
