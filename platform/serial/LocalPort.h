// Ports served inside this process, for tests that need a device but not the serial layer: a
// TComm whose DeviceName is registered here opens the registered backend instead of the OS's
// port. Nothing in the programs registers one, so a name nobody registered opens as before.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "comm/CommPort.h"

using TPortMaker = std::function<std::unique_ptr<TPortBackend>()>;

// The name is the DeviceName exactly as TComm gets it (DevicePath() of the port list's entry).
// Throws std::invalid_argument when the name is empty or taken.
void RegisterLocalPort(const std::string& deviceName, TPortMaker make);
void UnregisterLocalPort(const std::string& deviceName);  // harmless when not registered
