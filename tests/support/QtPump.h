// Lets the windows work (timers, nested waits) until cond holds or the time is up; answers cond().
#pragma once

#include <QApplication>
#include <chrono>
#include <functional>
#include <thread>

inline bool PumpUntil(const std::function<bool()>& cond, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
