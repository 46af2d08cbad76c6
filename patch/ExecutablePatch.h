#pragma once
// The construction of a patch between two executables of one kind: the references of both are
// found, both are matched on a view in which each reference holds a label of what it points at
// (so code that only moved still matches), each reference of the target is predicted from the
// base reference the match puts beside it, and only what the prediction gets wrong is kept.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patch/Executable.h"
#include "patch/PatchDiff.h"
#include "patch/References.h"

namespace pellucid {

struct TExecutableStreams {
  TExecutableKind Kind = TExecutableKind::None;
  TPatchStreams Streams;
  std::string Corrections;  // per target reference, the zigzag difference to its prediction
};

// nullopt when the two are not executables of one kind, or when the target's references would
// not be found again in the form the reader sees (the plain construction serves then).
std::optional<TExecutableStreams> ExecutableStreams(std::string_view base, std::string_view target);

}  // namespace pellucid
