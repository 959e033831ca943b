#include "comm/CommError.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "comm/PortHolder.h"
#include "system/Shown.h"

namespace {
const char kModemManagerHabit[] = "probes new ports for some seconds after plugging in";

// Where the rule that keeps ModemManager away is told: the installed package's own guide.
std::string ModemManagerRule() {
  const std::string guide = CommGuide();
  if (guide.empty())
    return "the README's Troubleshooting (ModemManager) has the udev rule that keeps it away from "
           "the analyzer";
  return guide + " (section Troubleshooting) tells how to keep it away from the analyzer";
}
}  // namespace

std::string PermissionAdviceOf(const TNodeAccess& node, const std::string& guide) {
  std::string perms = "?rwxrwxrwx";
  switch (node.mode & 0170000) {
    case 0020000:
      perms[0] = 'c';
      break;
    case 0060000:
      perms[0] = 'b';
      break;
    case 0100000:
      perms[0] = '-';
      break;
    case 0040000:
      perms[0] = 'd';
      break;
    default:
      break;
  }
  for (int bit = 0; bit < 9; ++bit)
    if (!(node.mode & (0400u >> bit))) perms[1 + bit] = '-';
  const std::string owner = plat::ShownText(node.owner), group = plat::ShownText(node.group);
  const std::string whose = "it belongs to " + owner + ", group " + group + " (" + perms + ")";
  // A group that may read and write it (dialout on most systems) is the way in; root's own group
  // is not one to join.
  if ((node.mode & 060) == 060 && group != "root")
    return whose + ": join the " + group + " group (sudo adduser $USER " + group +
           "), then log in again.";
  const std::string rule = guide.empty() ? "the README's Troubleshooting has one"
                                         : guide + " (section Troubleshooting) has one";
  return whose + ", and no group of yours may open it: ask the administrator for a udev rule " +
         "that gives the port to a group of yours or to the user at the machine (" + rule + ").";
}

namespace {
std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

bool IsUsbSerialName(const std::string& name) {
  return name.rfind("ttyACM", 0) == 0 || name.rfind("ttyUSB", 0) == 0;
}
}  // namespace

std::string NearestPortOf(const std::string& typed, const std::vector<std::string>& present) {
  std::vector<std::string> usb;
  for (const std::string& p : present)
    if (IsUsbSerialName(p)) usb.push_back(p);
  std::sort(usb.begin(), usb.end());
  // "COM3": the analyzer's port has another name here; the USB serial ports are the ones to try.
  const bool windowsName = typed.size() > 3 && (typed[0] == 'C' || typed[0] == 'c') &&
                           (typed[1] == 'O' || typed[1] == 'o') &&
                           (typed[2] == 'M' || typed[2] == 'm') &&
                           typed.find_first_not_of("0123456789", 3) == std::string::npos;
  if (windowsName) {
    if (usb.empty())
      return typed +
             " is a Windows name; here the analyzer's port is named like ttyACM0, and no "
             "USB serial port is present: plug the device in.";
    std::string names;
    for (const std::string& u : usb) names += (names.empty() ? "" : ", ") + u;
    return typed + " is a Windows name; here the analyzer's port is named like ttyACM0: the USB " +
           "serial port" + (usb.size() == 1 ? " present is " : "s present are ") + names + ".";
  }
  // A typo: the one present name within two edits (a third for long names), the USB serial ports
  // first at a tie; none when two others are as close.
  const std::size_t bound = typed.size() >= 8 ? 3 : 2;
  std::string best;
  std::size_t bestDistance = bound + 1;
  bool tie = false;
  for (const std::string& p : present) {
    const std::size_t d = Distance(typed, p);
    if (p == typed || d > bound) continue;
    if (d < bestDistance || (d == bestDistance && IsUsbSerialName(p) && !IsUsbSerialName(best))) {
      tie = false;
      best = p;
      bestDistance = d;
    } else if (d == bestDistance && IsUsbSerialName(p) == IsUsbSerialName(best)) {
      tie = true;
    }
  }
  if (best.empty() || tie) return {};
  return "the nearest port present is " + best + ": give that name.";
}

std::string CommGuideOf(const std::string& program) {
  const std::filesystem::path exe(program);
  const std::filesystem::path guide =
      exe.parent_path().parent_path() / "share" / "doc" / exe.filename() / "README.md";
  std::error_code ec;
  return exe.has_filename() && std::filesystem::is_regular_file(guide, ec) ? guide.string()
                                                                           : std::string();
}

ECommError BusyError(int osError, const std::string& device, const std::string& procRoot) {
  using K = ECommError::Kind;
  const std::string name = plat::ShownText(CommShownName(device));  // a /dev name may hold anything
  const std::string text = osError ? CommOsText(osError) : std::string();
  const std::string os = text.empty() ? std::string() : " (" + text + ")";
  const bool told = HoldersTold(device);
  std::vector<TPortHolder> holders =
      told ? PortHolders(device, procRoot) : std::vector<TPortHolder>{};
  // This very program among them (another of its sessions on a second name of the device):
  // never named as the program to close.
  const auto self = std::remove_if(holders.begin(), holders.end(), [&](const TPortHolder& h) {
    return procRoot.empty() && h.pid == OwnProcessId();
  });
  const bool heldBySelf = self != holders.end();
  holders.erase(self, holders.end());
  if (heldBySelf && holders.empty())
    return ECommError(K::Busy, osError,
                      "Port " + name + " is busy" + os +
                          ": this program holds it already for another of its ports (two names "
                          "of one device): give each device once.");
  if (!holders.empty()) {
    const bool modemManager = std::any_of(holders.begin(), holders.end(), [](const TPortHolder& h) {
      return h.name == "ModemManager";
    });
    const std::string what = holders.size() == 1 ? "that program" : "those programs";
    return ECommError(
        K::Busy, osError,
        "Port " + name + " is busy: held by " + HoldersText(holders) +
            (modemManager ? std::string("; ModemManager ") + kModemManagerHabit +
                                ": try again in half a minute (" + ModemManagerRule() + ")."
                          : "; close " + what + " and try again."));
  }
  if (told && ModemManagerRuns(procRoot))
    return ECommError(K::Busy, osError,
                      "Port " + name + " is busy" + os +
                          ": another program holds it; ModemManager runs here and " +
                          kModemManagerHabit +
                          ": close that program, or try again in half a "
                          "minute (" +
                          ModemManagerRule() + ").");
  return ECommError(K::Busy, osError,
                    "Port " + name + " is busy" + os +
                        ": another program holds it; close that program and try again.");
}

ECommError MakeCommError(ECommError::Kind kind, int osError, const std::string& device) {
  using K = ECommError::Kind;
  const std::string name = plat::ShownText(CommShownName(device));  // a /dev name may hold anything
  const std::string text = osError ? CommOsText(osError) : std::string();
  const std::string os = text.empty() ? std::string() : " (" + text + ")";
  switch (kind) {
    case K::NoSuchPort: {
      const std::string nearest = plat::ShownText(CommNearestPort(device));
      return ECommError(
          kind, osError,
          "No serial port " + name + os + ": " +
              (nearest.empty() ? "plug the device in, refresh the port list and pick its port."
                               : nearest));
    }
    case K::Busy:
      return BusyError(osError, device, {});
    case K::PermissionDenied:
      // The system's words would say "Permission denied" again.
      return ECommError(kind, osError,
                        "Permission denied on " + name + ": " + CommPermissionAdvice(device));
    case K::Gone:
      return ECommError(kind, osError,
                        "The device on " + name + " went away" + os +
                            ": check the cable, plug it in again and restart the update.");
    case K::NotOpen:
      return ECommError(kind, osError, "Port " + name + " is not open: open the link first.");
    case K::Cancelled:
      return ECommError(kind, osError, "Opening " + name + " was given up on request.");
    case K::Other:
      break;
  }
  return ECommError(
      kind, osError,
      "Serial port " + name + " failed" + os + ": unplug the device, plug it in again and retry.");
}

// Folds the network failures into the kinds local ports use: a bad name, an unknown host and a
// refused connection become NoSuchPort, ServerBusy becomes Busy, Lost becomes Gone and the rest
// Other. The error words come ready from the caller, since a resolver has its own.
ECommError MakeNetError(TNetFailure failure, const std::string& name, int osError,
                        const std::string& osText, const std::string& detail) {
  using K = ECommError::Kind;
  const std::string os = osText.empty() ? std::string() : " (" + osText + ")";
  switch (failure) {
    case TNetFailure::BadName:
      return ECommError(K::NoSuchPort, osError,
                        "Network port " + name +
                            " is not of the form rfc2217://HOST:PORT: correct the name (PORT is "
                            "the TCP port the device server serves the analyzer on).");
    case TNetFailure::NoSuchHost:
      return ECommError(K::NoSuchPort, osError,
                        "No network host " + detail + " for " + name + os +
                            ": check the host name, or give the box's IP address.");
    case TNetFailure::Refused:
      return ECommError(K::NoSuchPort, osError,
                        "Nothing serves " + name +
                            " (connection refused): check the TCP port number and that the "
                            "device server (ser2net) runs on " +
                            detail + ".");
    case TNetFailure::NoAnswer:
      // The limit is shown in whole seconds by integer division, so 2500 ms would read as "2 s".
      return ECommError(K::Other, osError,
                        "No answer from " + name + " within " +
                            std::to_string(kNetConnectTimeoutMs / 1000) + " s" + os +
                            ": check the network and that the box is switched on and reachable.");
    case TNetFailure::ServerBusy:
      // Does not go through BusyError: the other client is connected to the server, so local
      // processes would not explain it.
      return ECommError(K::Busy, osError,
                        "Port " + name + " is busy (the server says \"" + detail +
                            "\"): another program is connected to it; close that program and "
                            "try again.");
    case TNetFailure::ServerClosed:
      // The server may close without a word; the quotation is then dropped entirely instead of
      // showing empty quotes.
      return ECommError(
          K::Other, osError,
          "The device server closed the connection to " + name +
              (detail.empty() ? std::string() : " (it says \"" + detail + "\")") +
              ": check the analyzer at the server and the server's configuration, then retry.");
    case TNetFailure::NoPortControl:
      return ECommError(K::Other, osError,
                        "The server at " + name +
                            " offers no serial port control (RFC 2217): serve the port as "
                            "telnet(rfc2217) (ser2net: accepter: telnet(rfc2217),tcp,PORT).");
    case TNetFailure::NoSetup:
      return ECommError(K::Other, osError,
                        "The server at " + name + " did not confirm the port settings within " +
                            std::to_string(kNetSetupTimeoutMs / 1000) +
                            " s: check that it is an RFC 2217 server and that the network is "
                            "not too slow, then retry.");
    case TNetFailure::BaudRefused:
      return ECommError(K::Other, osError,
                        "The server at " + name + " does not take " + detail +
                            " baud: serve the analyzer from a port that does 3,000,000 and "
                            "115200 baud.");
    case TNetFailure::Lost:
      break;
  }
  // Lost ends here, and so would a value outside the enum.
  return ECommError(K::Gone, osError,
                    "The network connection to " + name + " was lost" + os +
                        ": check the network and the device server, then restart the update.");
}
