#include <QLoggingCategory>

#include "app/UpdateRun.h"

namespace pellucid {

namespace {

// Off unless asked for: QT_LOGGING_RULES="pellucidsync.stage.debug=true".
Q_LOGGING_CATEGORY(lcStage, "pellucidsync.stage", QtInfoMsg)

}  // namespace

void TUpdateRun::SetStage(std::uint8_t to, std::source_location from) {
  qCDebug(lcStage, "%u -> %u in %s:%u", static_cast<unsigned>(FStage), static_cast<unsigned>(to),
          from.function_name(), static_cast<unsigned>(from.line()));
  view_.StageChanged(FStage, to);
  FStage = to;
}

}  // namespace pellucid
