// The COM ports that wine-run maps to its peer's pseudo-terminal, and reading helpers for the
// peer's echo (tests/windows/pty_peer.cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "ports/PortProbe.h"
#include "serial/CommInt.h"
#include "system/Utf16.h"

// Generous: a reply under Wine takes a few milliseconds; this only keeps a broken run from hanging.
constexpr int kEchoTimeoutMs = 5000;

// "COM12": in the probe's range. Empty when the program runs without wine-run's peer.
inline std::string MappedPort() {
  const char* v = std::getenv("QX_TEST_PORT");
  return v ? v : "";
}
// "COM300": the same pseudo-terminal under a number the probe never reaches.
inline std::string FarPort() {
  const char* v = std::getenv("QX_TEST_FAR_PORT");
  return v ? v : "";
}

// A second pseudo-terminal of the peer, for the case that unplugs it.
inline std::string UnplugPort() {
  const char* v = std::getenv("QX_TEST_UNPLUG_PORT");
  return v ? v : "";
}

// Where sim-case keeps the case's files ("Z:\\...\\case\\name"), in UTF-8: from the wide
// environment, since the narrow one holds the ANSI code page.
inline std::string InWork(const std::string& name) {
  const wchar_t* work = _wgetenv(L"QX_SIM_WORK");
  return (work ? plat::FromUtf16(work) : std::string(".")) + "\\" + name;
}

// Whatever arrives until `want` bytes came or the time is up.
inline std::string ReadFor(TComm& comm, size_t want, int timeoutMs = kEchoTimeoutMs) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    comm.WaitForInput(10);
    char buf[512];
    int n = comm.Read(buf, static_cast<int>(std::min(sizeof buf, want - got.size())));
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The speed the peer sees on its side of the line, as "=115200".
inline std::string PeerSpeed(TComm& comm) {
  const std::string request = "?SPEED\r\n";
  comm.Write(request.data(), static_cast<int>(request.size()));
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEchoTimeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    got += ReadFor(comm, 1, 10);
    if (got.size() > request.size() + 2 && got.compare(got.size() - 2, 2, "\r\n") == 0) break;
  }
  if (got.compare(0, request.size(), request) != 0) return "no echo: " + got;
  return got.substr(request.size(), got.size() - request.size() - 2);
}

// Opens the mapped port; the test fails at once when the runner mapped none.
struct MappedPortTest : ::testing::Test {
  TComm comm;
  void SetUp() override {
    ASSERT_FALSE(MappedPort().empty())
        << "QX_TEST_PORT is not set: run this program through tests/windows/wine-run --peer";
    comm.DeviceName = DevicePath(MappedPort());
    comm.BaudRate = br115200;
    comm.Open();
  }
};
