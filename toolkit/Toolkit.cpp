// What every toolkit shares: finding a form's components and timers by name.
#include "Toolkit.h"

#include <stdexcept>

namespace tk {

TControl& TForm::Component(const std::string& name) const {
  for (const TEntry& e : components_)
    if (e.name == name) return *e.control;
  throw std::logic_error("no component " + name + " on the form");
}

TTimer& TForm::Timer(const std::string& name) const {
  for (const TTimerEntry& e : timers_)
    if (e.name == name) return *e.timer;
  throw std::logic_error("no timer " + name + " on the form");
}

}  // namespace tk
