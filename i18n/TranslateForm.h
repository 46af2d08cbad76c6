#pragma once
// Window translation by key: the design texts and pictures of a window's named controls.
#include <string>

class QWidget;

namespace pellucid {

void TranslateForm(QWidget* Form, const std::string& ModuleKey);

}  // namespace pellucid
