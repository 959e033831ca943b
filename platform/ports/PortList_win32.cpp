#include "ports/PortListOs.h"

bool ListWorthy(const TPresentPort&, const TUsbIdentity&, const std::string&) { return true; }

// Whether a COM name exists can be asked only by opening it: a named one is listed as given.
bool ExtraPortThere(const std::string& entry, std::string& device) {
  device = entry;
  return true;
}

bool LookAtHolders(const std::string&, std::map<std::string, std::vector<TPortHolder>>&) {
  return false;
}
