// What the analyzer says of itself in the handshake, kept as values for the front ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

constexpr size_t kVersionLineMax = 64;  // a longer status line is kept cut to this

// What the device said of itself during the handshake: each line whole as sent (prefix
// included), printable characters only, at most kVersionLineMax. Empty where it did not say.
struct TDeviceVersions {
  bool asked = false;                      // the port opened and the status request went out
  std::optional<std::string> application;  // "CAN-ANALYZER VER 3.07"
  std::optional<std::string> bootloader;   // "BOOT VER 1.04"
  // The application's line once the run check heard it after the run request; empty: not heard.
  std::optional<std::string> after;
};
