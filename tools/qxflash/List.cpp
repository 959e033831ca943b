// qxflash list: the ports with what the system tells of each, no port opened.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Exit.h"
#include "Terminal.h"
#include "ports/PortList.h"
#include "system/Shown.h"

namespace {
using json = nlohmann::ordered_json;  // port first, as a reader looks for it

// A device's own strings and a /dev name may hold anything; a line on the terminal holds
// nothing the terminal acts on.
std::string Line(const TListedPort& p, size_t width) {
  std::string line = plat::ShownText(p.name);
  auto field = [&](const std::string& text) {
    if (text.empty()) return;
    if (line.size() < width) line.append(width - line.size(), ' ');
    line += "  " + plat::ShownText(text);
    width = 0;  // only the first field is aligned
  };
  const TUsbIdentity& u = p.usb;
  if (u.Known()) {
    field(u.vendor + ":" + u.product);
    field(u.manufacturer);
    field(u.productName);
    field(u.serial.empty() ? "" : "serial " + u.serial);
    field(u.location.empty() ? "" : "usb " + u.location);
  }
  if (!p.holders.empty()) field("in use by " + HoldersText(p.holders));
  return line + "\n";
}

json OrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

std::string JsonLine(const TListedPort& p) {
  json j;
  j["port"] = p.name;
  const TUsbIdentity& u = p.usb;
  if (u.Known())
    j["usb"] = {{"vendor", u.vendor},
                {"product", u.product},
                {"manufacturer", OrNull(u.manufacturer)},
                {"product_name", OrNull(u.productName)},
                {"serial", OrNull(u.serial)},
                {"location", OrNull(u.location)}};
  else
    j["usb"] = nullptr;
  // true when a holder was seen; null when none was: a holder the system hides may still be.
  j["in_use"] = p.holders.empty() ? json(nullptr) : json(true);
  if (p.holdersLooked) {
    j["holders"] = json::array();
    for (const TPortHolder& h : p.holders)
      j["holders"].push_back({{"pid", h.pid}, {"name", h.name}});
  } else {
    j["holders"] = nullptr;
  }
  return plat::JsonShown(j.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n";
}

int ListCommand(const TOptions& o) {
  const std::vector<TListedPort> ports = ListedPorts(o.devRoot, o.sysRoot, {});
  size_t width = 0;
  for (const TListedPort& p : ports) width = std::max(width, plat::ShownText(p.name).size());
  std::string text;
  for (const TListedPort& p : ports) text += o.json ? JsonLine(p) : Line(p, width);
  Print(stdout, text);
  std::fflush(stdout);
  // Said beside the list, not in it: a script reading stdout still gets no line.
  if (ports.empty())
    Print(stderr,
          "qxflash: no serial port found: plug the analyzer in (and check its cable), then list "
          "again\n");
  return kExitOk;
}

constexpr TExitLine kListExits[] = {
    {0, "the ports printed, also when there is none"},
    kExitLineUsage,
};
}  // namespace

const TCommandRow kListCommand{
    "list",
    TCommand::List,
    takes::kRoots | takes::kJson | takes::kLoud,
    "[--json]",
    "print the serial ports found, one a line: the name for --port, and where the system tells "
    "without opening the port, the USB vendor:product, manufacturer, product, serial number and "
    "place, and the programs holding it (\"in use by minicom (pid 4242)\"); --json: one JSON "
    "object a line; no port at all is said on stderr",
    kListExits,
    ListCommand};
