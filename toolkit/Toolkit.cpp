// What every toolkit shares: finding a form's components and timers by name; the end of a
// program that its loop does not see.
#include "Toolkit.h"

#include <cstdlib>
#include <mutex>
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

namespace {
std::mutex endLock;
std::function<void()>& EmergencyEnd() {
  static std::function<void()> end;
  return end;
}
}  // namespace

void SetEmergencyEnd(std::function<void()> end) {
  // Qt's X11 connection ends the process through exit() when the display goes away (logout, a
  // dropped ssh -X): the end runs on the way out. A normal end has cleared it by then.
  // The hook is made before the handler is registered, so that it is still there when it runs.
  static const bool registered = (EmergencyEnd(), std::atexit([] { ProgramEnding(); }) == 0);
  (void)registered;
  std::lock_guard<std::mutex> lock(endLock);
  EmergencyEnd() = std::move(end);
}

void ProgramEnding() {
  std::function<void()> end;
  {
    std::lock_guard<std::mutex> lock(endLock);
    end.swap(EmergencyEnd());  // once: a second end finds nothing to do
  }
  if (end) end();
}

}  // namespace tk
