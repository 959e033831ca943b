// qx-udev-rule IDS RULE: writes the package's udev rule for the analyzer from its identity file,
// at build time, so the rule and the file the programs read hold the same identity.
#include <cstdio>
#include <fstream>
#include <string>

#include "ports/AnalyzerIds.h"

namespace {
// Numbered before 73-seat-late.rules, which turns the uaccess tag into the seated user's access,
// and before ModemManager's 77-mm-*.rules, which read ID_MM_DEVICE_IGNORE.
std::string Rule(const TAnalyzerIds& ids) {
  std::string rule =
      "# QX40528 CAN Analyzer USB: the user at the machine's seat may open its serial port, and\n"
      "# ModemManager leaves it alone (it is no modem). Made from " +
      std::string(kAnalyzerIdsPath) +
      " when the\n"
      "# package was built; /etc/udev/rules.d/70-qxflash.rules takes this file's place.\n"
      "ACTION==\"remove\", GOTO=\"qxflash_end\"\n";
  for (const std::string& name : ids.products)
    rule += "ATTRS{product}==\"" + name + "\", GOTO=\"qxflash_analyzer\"\n";
  for (const TAnalyzerUsbId& id : ids.usb)
    rule += "ATTRS{idVendor}==\"" + id.vendor + "\", ATTRS{idProduct}==\"" + id.product +
            "\", GOTO=\"qxflash_analyzer\"\n";
  rule +=
      "GOTO=\"qxflash_end\"\n"
      "LABEL=\"qxflash_analyzer\"\n"
      "ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
      "SUBSYSTEM==\"tty\", TAG+=\"uaccess\"\n"
      "LABEL=\"qxflash_end\"\n";
  return rule;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qx-udev-rule IDS RULE\n");
    return 1;
  }
  const TAnalyzerIdsRead read = ReadAnalyzerIds(argv[1]);
  if (!read.error.empty()) {
    std::fprintf(stderr, "qx-udev-rule: %s\n", read.error.c_str());
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << Rule(read.ids);
  out.close();
  if (!out) {
    std::fprintf(stderr, "qx-udev-rule: %s: cannot be written\n", argv[2]);
    return 2;
  }
  return 0;
}
