// The Qt widgets behind the toolkit's forms and components, for tests that look at them.
#pragma once

#include <QStringList>
#include <string>

#include "Toolkit.h"

class QWidget;

namespace tkqt {
QWidget* Widget(const tk::TForm& form);
QWidget* Widget(const tk::TControl& control);
// The filter in Qt's form: one "Description (*.x *.y)" entry per pair.
QStringList NameFilters(const std::string& filter);
}  // namespace tkqt
