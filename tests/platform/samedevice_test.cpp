// What decides that a port is the device a run started with: one row a rule, tested without a
// session. USB gives a freed name to the next device, a maker may give every unit one serial,
// and a bootloader may enumerate with an identity of its own at the device's place.
#include "ports/SameDevice.h"

#include <gtest/gtest.h>

namespace {
TUsbIdentity Usb(const char* serial, const char* place, const char* product = "6018") {
  return {"1d50", product, serial, place, "", ""};
}
}  // namespace

TEST(SameDevice, RulesTable) {
  const TUsbIdentity a = Usb("A1", "1-1");
  struct Row {
    const char* name;
    TUsbIdentity device;
    TUsbIdentity now;
    bool ownName, presentBefore, oldElsewhere;
    int serialElsewhere;
    TSame verdict;
  };
  const Row rows[] = {
      {"the very identity at its place", a, a, true, false, false, 0, TSame::Device},
      {"the very identity under another name", a, a, false, false, false, 0, TSame::Device},
      {"a twin elsewhere does not matter at its own place", a, a, false, false, false, 1,
       TSame::Device},
      {"bootloader's own serial, same place, new", a, Usb("BL-A1", "1-1"), true, false, false, 0,
       TSame::Device},
      {"bootloader without serial, own product id, same place, new", a, Usb("", "1-1", "6019"),
       false, false, false, 0, TSame::Device},
      {"another identity at its place, there before", a, Usb("B2", "1-1"), true, true, false, 0,
       TSame::Other},
      {"another identity at its place while the device shows elsewhere", a, Usb("B2", "1-1"), true,
       false, true, 0, TSame::Other},
      {"same serial elsewhere, new, alone", a, Usb("A1", "1-7"), false, false, false, 0,
       TSame::Device},
      {"same serial elsewhere, there before the boot order", a, Usb("A1", "1-2"), false, true,
       false, 0, TSame::Other},
      {"same serial elsewhere, new, beside a twin", a, Usb("A1", "1-3"), false, false, false, 1,
       TSame::Twins},
      {"other serial elsewhere", a, Usb("B2", "1-5"), false, false, false, 0, TSame::Other},
      {"no serial elsewhere", Usb("", "1-1"), Usb("", "1-5"), false, false, false, 0, TSame::Other},
      {"the port gives no identity", a, {}, true, false, false, 0, TSame::Other},
      {"device without identity, its own name", {}, {}, true, false, false, 0, TSame::NameOnly},
      {"device without identity, its name changed",
       {},
       Usb("A1", "1-1"),
       false,
       false,
       false,
       0,
       TSame::Other},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TSameCase c;
    c.device = r.device;
    c.now = r.now;
    c.ownName = r.ownName;
    c.presentBefore = r.presentBefore;
    c.oldElsewhere = r.oldElsewhere;
    c.serialElsewhere = r.serialElsewhere;
    EXPECT_EQ(SameDevice(c), r.verdict);
  }
  // A station follows by the place only: the serial at another place is another plug.
  TSameCase c;
  c.device = a;
  c.now = Usb("A1", "1-7");
  c.placeOnly = true;
  EXPECT_EQ(SameDevice(c), TSame::Other);
  c.now = Usb("BL-A1", "1-1");
  EXPECT_EQ(SameDevice(c), TSame::Device);
}

// The facts from the ports now and before: a port there before under its identity, the old
// identity elsewhere, the twins; no look before (none) trusts only the very identity.
TEST(SameDevice, FactsFromThePortsNowAndBefore) {
  const TUsbIdentity a = Usb("X9", "1-1");
  const TPortRef twin{"", "ttyACM1", "", Usb("X9", "1-2")};
  const TPortRef back{"", "ttyACM2", "", Usb("X9", "1-3")};
  const TPortRef boot{"", "ttyACM0", "", Usb("BL", "1-1")};
  const std::vector<TPortRef> before{twin};
  const std::vector<TPortRef> now{twin, back};

  TSameCase c = CaseOf(twin, a, false, now, &before);
  EXPECT_TRUE(c.presentBefore);
  EXPECT_EQ(SameDevice(c), TSame::Other);

  c = CaseOf(back, a, false, now, &before);
  EXPECT_FALSE(c.presentBefore);
  EXPECT_EQ(c.serialElsewhere, 1);
  EXPECT_EQ(SameDevice(c), TSame::Twins);

  EXPECT_EQ(SameDevice(CaseOf(boot, a, true, {boot}, &before)), TSame::Device);
  EXPECT_EQ(SameDevice(CaseOf(boot, a, true, {boot}, nullptr)), TSame::Other);
  // The device itself still on another port: what is at its place now is not it.
  const TPortRef stillThere{"", "ttyACM3", "", a};
  EXPECT_EQ(SameDevice(CaseOf(boot, a, true, {boot, stillThere}, &before)), TSame::Other);
}
