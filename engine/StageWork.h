#pragma once
// One stage of a run: it owns what only it uses, and the run hands it every event that
// arrives while it is the current stage.
#include <cstddef>
#include <cstdint>

#include "transport/Transport.h"

namespace pellucid {

class TStageWork {
 public:
  virtual ~TStageWork() = default;

  // The stage clock ran out: the stage's work begins.
  virtual void Tick() = 0;
  virtual void ListFetched(TListFetched /*fetched*/) {}
  virtual void PackageFetched(TPackageFetched /*fetched*/) {}
  virtual void Notice(TFetchNotice /*notice*/) {}
  virtual void PackageProgress(std::size_t /*index*/, std::int64_t /*done*/,
                               std::int64_t /*total*/) {}
  virtual void PackageNotice(std::size_t /*index*/, TFetchNotice /*notice*/) {}
  // The connection ended by itself; false leaves it to the run's own ending.
  virtual bool ConnectionEnded() { return false; }
  // The run closed: whatever the stage has armed stops.
  virtual void Stop() {}
};

}  // namespace pellucid
