// The formats of Debian's official build less DEX (Android only, and the one user of base's
// callbacks).
#ifndef ZUCCHINI_SHIM_COMPONENTS_ZUCCHINI_BUILDFLAGS_H_
#define ZUCCHINI_SHIM_COMPONENTS_ZUCCHINI_BUILDFLAGS_H_

#include "build/buildflag.h"

#define BUILDFLAG_INTERNAL_ENABLE_DEX() (0)
#define BUILDFLAG_INTERNAL_ENABLE_ELF() (1)
#define BUILDFLAG_INTERNAL_ENABLE_WIN() (1)
#define BUILDFLAG_INTERNAL_ENABLE_ZTF() (0)

#endif  // ZUCCHINI_SHIM_COMPONENTS_ZUCCHINI_BUILDFLAGS_H_
