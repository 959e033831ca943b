/*
 * Keeps one process-wide pair of roots behind a mutex; readers get a copy, and an empty root falls
 * back to the system's folder.
 */
#include "ports/PortRoots.h"

#include <mutex>

namespace plat {
namespace {
std::mutex rootsMu;
// The caller must hold rootsMu for as long as it uses the reference.
TPortRoots& Roots() {
  static TPortRoots roots;
  return roots;
}
}  // namespace

void SetPortRoots(TPortRoots roots) {
  std::lock_guard<std::mutex> lock(rootsMu);
  Roots() = std::move(roots);
}

TPortRoots PortRoots() {
  std::lock_guard<std::mutex> lock(rootsMu);
  return Roots();
}

std::string PortNamesFolder() {
  std::string dev = PortRoots().dev;
  return dev.empty() ? "/dev" : dev;
}

std::string UsbIdentityTree() {
  std::string sys = PortRoots().sys;
  return sys.empty() ? "/sys" : sys;
}
}  // namespace plat
