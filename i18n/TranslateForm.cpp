// STUB: replaced by the real implementation.
#include "i18n/TranslateForm.h"

namespace pellucid {

void TranslateForm(QWidget*, const std::string&) {}

}  // namespace pellucid
