#pragma once
// The name of a patch reader's error, for the tests' messages.
#include "patch/Patch.h"

namespace pellucid::test {

inline const char* ErrorName(TPatchError error) {
  switch (error) {
    case TPatchError::None:
      return "None";
    case TPatchError::NotAPatch:
      return "NotAPatch";
    case TPatchError::UnknownVersion:
      return "UnknownVersion";
    case TPatchError::WrongBase:
      return "WrongBase";
    case TPatchError::Damaged:
      return "Damaged";
    case TPatchError::TooLarge:
      return "TooLarge";
    case TPatchError::FileError:
      return "FileError";
  }
  return "?";
}

}  // namespace pellucid::test
