#pragma once
// Window translation by key: the design texts and pictures of a window's named controls.
#include <string>

class QLabel;
class QWidget;

namespace pellucid {

void TranslateForm(QWidget* Form, const std::string& ModuleKey);

// Replaces the picture of Image by the library's JPEG resource ResName of type ResType,
// scaled to the control; false (picture unchanged) when there is none or it does not decode.
bool LoadLibraryJpeg(const std::string& ResName, const std::string& ResType, QLabel* Image);

}  // namespace pellucid
