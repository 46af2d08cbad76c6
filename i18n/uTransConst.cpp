#include "i18n/uTransConst.h"

namespace pellucid {

namespace {

constexpr std::array<TTransConst, kTransConstRows> MakeTransConstTable() {
  std::array<TTransConst, kTransConstRows> table{};
  // The rows of the client's other programs are filled by those programs' releases.
  for (TTransConst& row : table) row = {"", "", ""};
  table[975] = {"Pellucidsync.frmMain.caption", "975", "在线升级"};
  table[976] = {"Pellucidsync.frmMain.ts1.caption", "976", "ts1"};
  table[977] = {"Pellucidsync.frmMain.lblHint1.caption", "977", "正在获取升级文件列表......"};
  table[978] = {"Pellucidsync.frmMain.ts2.caption", "978", "ts2"};
  table[979] = {"Pellucidsync.frmMain.lbl2.caption", "979", "正在下载："};
  table[980] = {"Pellucidsync.frmMain.btn2.caption", "980", "取消"};
  return table;
}

}  // namespace

constinit const std::array<TTransConst, kTransConstRows> TransConstTable = MakeTransConstTable();

// Entry 6 is the updater; the others stand for the client's other programs, which this
// program never translates.
constinit const std::array<const char*, 10> ModuleKeys = {
    "Module0", "Module1",      "Module2", "Module3", "Module4",
    "Module5", "Pellucidsync", "Module7", "Module8", "Module9"};

}  // namespace pellucid
