// STUB: replaced by the real implementation.
#include "app/UpdateRun.h"
#include "tcp/uMyTcpComm.h"

namespace pellucid {

TUpdateRun::TUpdateRun(TUpdateView& view, TRunOptions options, QObject* parent)
    : QObject(parent), view_(view), options_(std::move(options)) {}
TUpdateRun::~TUpdateRun() = default;
bool TUpdateRun::FormCreate(const std::vector<std::string>&) { return false; }
void TUpdateRun::ReadConfig() {}
void TUpdateRun::FormShow() {}
std::filesystem::path TUpdateRun::FsPath(const std::string& relativeName) const { return options_.AppDir / relativeName; }
void TUpdateRun::ReleaseRunObjects() {}
void TUpdateRun::EnableStageTimer() {}
TStepScope::TStepScope(TUpdateRun& run) : run_(run) {}
TStepScope::~TStepScope() = default;

}  // namespace pellucid
