#include "terminal/TerminalView.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "terminal/ProgressLine.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

constexpr qint64 kRedrawMs = 100;

int TerminalColumns(std::FILE* out) {
  winsize size{};
  if (::ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The word a caption's line starts with; status texts stand alone.
std::string LineHead(TControl control) {
  switch (control) {
    case TControl::Window:
      return "title: ";
    case TControl::lblDownFileName:
      return "file: ";
    case TControl::lblPosition:
      return "progress: ";
    case TControl::lblHint1:
    case TControl::lbl2:
      break;
  }
  return {};
}

// A box on one line: its text may hold CR LF between its lines.
std::string OneLine(const std::string& utf8) {
  std::string line;
  line.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] == '\r' || utf8[i] == '\n') {
      if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
      line += ' ';
    } else {
      line += utf8[i];
    }
  }
  return line;
}

// Text from the server reaches the terminal inert: a control character is shown as its
// code, so a list can neither forge lines nor drive the terminal.
std::string Escaped(const std::string& utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

TTerminalView::TTerminalView(TAnswerPolicy policy, std::FILE* out, bool outIsTty, int inFd)
    : policy_(policy), out_(out), outIsTty_(outIsTty), inFd_(inFd) {}

TTerminalView::~TTerminalView() { EndBarLine(); }

void TTerminalView::PrintLine(const std::string& utf8) {
  EndBarLine();
  std::fputs(Escaped(utf8).c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void TTerminalView::EndBarLine() {
  if (!barOnScreen_) return;
  barOnScreen_ = false;
  std::fputc('\n', out_);
  std::fflush(out_);
}

void TTerminalView::SetCaption(TControl control, const std::string& text) {
  std::string& current = captions_[control];
  if (current == text) return;  // the download sets its file name after every block
  current = text;
  if (control == TControl::lblDownFileName) {
    if (!wholeDownload_) lastPrintedTenth_ = -1;
    if (text.empty()) return;  // the downloads have ended
  }
  PrintLine(LineHead(control) + GbkToUtf8(text));
}

void TTerminalView::SetColumnCaptions(const std::string& name, const std::string& size,
                                      const std::string& version) {
  PrintLine("columns: " + GbkToUtf8(name) + " | " + GbkToUtf8(size) + " | " + GbkToUtf8(version));
}

void TTerminalView::AddListRow(const std::string& name, const std::string& size,
                               const std::string& version) {
  PrintLine("row: " + GbkToUtf8(name) + " | " + GbkToUtf8(size) + " | " + GbkToUtf8(version));
}

void TTerminalView::AddHint(const std::string& line) { PrintLine("log: " + GbkToUtf8(line)); }

void TTerminalView::ShowProgress(std::int64_t done, std::int64_t total, TProgressRule rule) {
  // Unpacking counts files, not bytes: ShowUnpacked draws it.
  if (rule == TProgressRule::Unpacked) return;
  const TProgressDisplay display = ProgressDisplay(done, total, rule);
  bytesPerSecond_ = rateMeter_.Update(done, TRateMeter::TClock::now());
  if (display.Percent == percent_ && done == done_) return;
  percent_ = display.Percent;
  done_ = done;
  total_ = total;
  DrawProgress();
}

void TTerminalView::ShowUnpacked(int done, int count) {
  const std::string line = "unpacked " + std::to_string(done) + "/" + std::to_string(count) +
                           (count == 1 ? " file" : " files");
  if (!outIsTty_) {
    if (done == count) PrintLine(line);
    return;
  }
  drawn_ = line;
  std::fputs(("\r" + line + "\x1b[K").c_str(), out_);
  std::fflush(out_);
  barOnScreen_ = true;
}

void TTerminalView::ShowWaiting(const std::string& text) {
  if (text.empty()) {
    EndBarLine();
    return;
  }
  const std::string line = "wait: " + GbkToUtf8(text);
  if (!outIsTty_) {
    PrintLine(line);
    return;
  }
  drawn_ = line;
  std::fputs(("\r" + line + "\x1b[K").c_str(), out_);
  std::fflush(out_);
  barOnScreen_ = true;
}

void TTerminalView::ShowFilesDone(int done, int count) {
  wholeDownload_ = true;
  fileNumber_ = done;
  fileCount_ = count;
}

void TTerminalView::TransferStarted(int number, int count, const std::string&) {
  if (wholeDownload_) return;
  fileNumber_ = number;
  fileCount_ = count;
  rateMeter_.Restart();
}

void TTerminalView::ShowPage(int) {}

void TTerminalView::DrawProgress() {
  const std::string percent = std::to_string(percent_) + "%";
  if (!outIsTty_) {
    // Without a terminal only every tenth of the way is worth a line.
    if (percent_ < 0) return;
    const int tenth = static_cast<int>(std::min<std::int64_t>(percent_, 100) / 10);
    if (tenth == lastPrintedTenth_) return;
    lastPrintedTenth_ = tenth;
    PrintLine(LineHead(TControl::lblPosition) + percent);
    return;
  }
  // A redraw for every block would flood a slow terminal: ten a second, and every whole
  // percent.
  if (barOnScreen_ && drawClock_.isValid() && drawClock_.elapsed() < kRedrawMs &&
      percent_ == drawnPercent_) {
    return;
  }
  const TProgressLine progress{
      .FileNumber = fileNumber_,
      .FileCount = fileCount_,
      .Name = Escaped(GbkToUtf8(captions_[TControl::lblDownFileName])),
      .Done = done_,
      .Total = total_,
      .BytesPerSecond = bytesPerSecond_,
  };
  const std::string line = FormatProgressLine(progress, TerminalColumns(out_));
  if (barOnScreen_ && line == drawn_) return;
  drawn_ = line;
  drawnPercent_ = percent_;
  drawClock_.start();
  std::fputs(("\r" + line + "\x1b[K").c_str(), out_);  // erase what a longer line left
  std::fflush(out_);
  barOnScreen_ = true;
}

TBoxAnswer TTerminalView::Ask(const TMessageBox& box) {
  const std::string caption = GbkToUtf8(box.Caption);
  const std::string line =
      (caption.empty() ? "" : "[" + caption + "] ") + OneLine(GbkToUtf8(box.Text));
  if (box.Buttons == TBoxButtons::Ok) {
    PrintLine(line);
    return TBoxAnswer::Ok;
  }
  const bool yesNo = box.Buttons == TBoxButtons::YesNo;
  const TBoxAnswer positive = yesNo ? TBoxAnswer::Yes : TBoxAnswer::Ok;
  const TBoxAnswer negative = yesNo ? TBoxAnswer::No : TBoxAnswer::Cancel;

  TBoxAnswer answer = negative;
  bool prompted = false;
  if (closeDepth_ > 0 || policy_ == TAnswerPolicy::Force ||
      (policy_ == TAnswerPolicy::Yes && !box.ForcesUpgrade)) {
    answer = positive;
  } else if (policy_ == TAnswerPolicy::Terminal) {
    prompted = true;
    bool said = false;
    const std::string prompt = Escaped(line) + (yesNo ? " (y/n) " : " (y = OK, n = Cancel) ");
    if (AskTerminal(prompt, said) && said) answer = positive;
  }
  // After a prompt the question is on screen already.
  PrintLine((prompted ? std::string() : line + " ") + "-> " + AnswerName(answer));
  return answer;
}

bool TTerminalView::AskTerminal(const std::string& prompt, bool& positive) {
  for (;;) {
    EndBarLine();
    std::fputs(prompt.c_str(), out_);
    std::fflush(out_);

    std::size_t end = inputBuffer_.find('\n');
    if (end == std::string::npos) {
      QEventLoop loop;
      QSocketNotifier notifier(inFd_, QSocketNotifier::Read);
      bool woke = false;
      QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        char chunk[256];
        const ssize_t n = ::read(inFd_, chunk, sizeof chunk);
        if (n > 0) {
          inputBuffer_.append(chunk, static_cast<std::size_t>(n));
          if (inputBuffer_.find('\n') == std::string::npos) return;
        } else if (n < 0 && errno == EINTR) {
          return;
        } else if (!inputBuffer_.empty()) {
          inputBuffer_ += '\n';  // a last answer without its line end
        }
        woke = true;
        loop.quit();
      });
      loop.exec();
      // Not woken by input: the application is ending (the run closed meanwhile).
      if (!woke) return false;
      end = inputBuffer_.find('\n');
      if (end == std::string::npos) {
        std::fputc('\n', out_);
        return false;
      }
    }
    std::string reply = inputBuffer_.substr(0, end);
    inputBuffer_.erase(0, end + 1);
    reply = AsciiLower(TrimControls(reply));
    if (reply == "y" || reply == "yes") {
      positive = true;
      return true;
    }
    if (reply == "n" || reply == "no") {
      positive = false;
      return true;
    }
  }
}

void TTerminalView::RequestClose() {
  if (run_ == nullptr) return;
  ++closeDepth_;
  run_->HandleCloseRequest();
  --closeDepth_;
}

void TTerminalView::TranslateWindow(const std::string& moduleKey) {
  // The one design text of the list page that a terminal shows.
  const std::string& designed = Builtin(Txt::FetchingList);
  SetCaption(TControl::lblHint1,
             TranslationActive()
                 ? LookupTransConst(moduleKey + ".frmMain.lblHint1.caption", designed)
                 : designed);
}

}  // namespace pellucid
