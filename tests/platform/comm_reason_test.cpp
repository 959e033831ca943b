// The port reasons that name the cause: who may open a node (owner, group, mode), and the name
// nearest to one that is not there (a Windows name, a typo).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "comm/CommError.h"

using namespace qxtest;
namespace fs = std::filesystem;

// Checks the advice at two levels. PermissionAdviceOf and NearestPortOf get plain values from
// tables and must return whole sentences, with no need of real ports. MakeCommError then gets an
// error number and a path in a temporary folder, where it has to find the owner, the mode or the
// neighbouring names itself; those tests look for parts of the text, since the paths and owners
// differ from run to run.
TEST(PermissionReason, OneSentenceFromTheNodesOwnerGroupAndMode) {
  struct TCase {
    TNodeAccess node;
    std::string guide, advice;
  };
  // Modes are octal and include the file type: 020660 is 020000, a character device, plus 0660,
  // shown as crw-rw----. Joining the group is advised for dialout and uucp with 0660, but not for
  // dialout with 0600, nor for root even with 0660. An empty guide makes the sentence name the
  // README instead of a path.
  const std::vector<TCase> cases = {
      {{"root", "dialout", 020660},
       "",
       "it belongs to root, group dialout (crw-rw----): join the dialout group (sudo adduser "
       "$USER dialout), then log in again."},
      {{"root", "uucp", 020660},
       "",  // another distribution's group: that one, not dialout
       "it belongs to root, group uucp (crw-rw----): join the uucp group (sudo adduser $USER "
       "uucp), then log in again."},
      {{"root", "root", 020600},
       "/usr/share/doc/qxflash/README.md",
       "it belongs to root, group root (crw-------), and no group of yours may open it: ask the "
       "administrator for a udev rule that gives the port to a group of yours or to the user at "
       "the machine (/usr/share/doc/qxflash/README.md (section Troubleshooting) has one)."},
      {{"root", "dialout", 020600},
       "",  // the group may not open it: joining it would not help
       "it belongs to root, group dialout (crw-------), and no group of yours may open it: ask "
       "the administrator for a udev rule that gives the port to a group of yours or to the user "
       "at the machine (the README's Troubleshooting has one)."},
      {{"root", "root", 020660},
       "",
       "it belongs to root, group root (crw-rw----), and no group of yours may open it: ask the "
       "administrator for a udev rule that gives the port to a group of yours or to the user at "
       "the machine (the README's Troubleshooting has one)."},
      {{"1001", "grp\x1b[2J", 020640},
       "",  // names the system has not, controls made harmless
       "it belongs to 1001, group grp?[2J (crw-r-----), and no group of yours may open it: ask "
       "the administrator for a udev rule that gives the port to a group of yours or to the user "
       "at the machine (the README's Troubleshooting has one)."},
  };
  // A failure prints the mode in decimal, so 020660 shows as 8624.
  for (const TCase& c : cases)
    EXPECT_EQ(PermissionAdviceOf(c.node, c.guide), c.advice) << c.node.group << " " << c.node.mode;
}

TEST(PermissionReason, ANodeOfThisMachineIsNamedOnceWithItsMode) {
  TempDir dir;
  const std::string node = dir / "ttyACM0";
  std::ofstream(node) << "";
  // Mode 0600 shuts the group out, so the advice does not depend on the umask or on who runs the
  // test. The error is handed in as EACCES; nothing here has to fail to open.
  fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = MakeCommError(ECommError::Kind::PermissionDenied, EACCES, node).what();
  // With start position 0, rfind can match only at the very beginning, which makes this a test of
  // the prefix.
  EXPECT_EQ(text.rfind("Permission denied on " + node + ": it belongs to ", 0), 0u) << text;
  EXPECT_NE(text.find(" (-rw-------), and no group of yours may open it"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("dialout"), std::string::npos) << text;
  EXPECT_EQ(text.find("(Permission denied)"), std::string::npos) << text;  // not said twice
}

TEST(NearestPort, AWindowsNameOrATypoGetsThePresentName) {
  // An empty "said" means that no advice is given.
  struct TCase {
    std::string typed;
    std::vector<std::string> present;
    std::string said;
  };
  // ttyACM7 stands before ttyACM0 on purpose: the sentence for COM3 must list them in sorted
  // order, and leave out tty0 and ttyS0, which are not USB serial ports.
  const std::vector<std::string> machine = {"tty0",  "tty1",    "tty7",   "ttyS0",
                                            "ttyS1", "ttyACM7", "ttyACM0"};
  // The near names can be counted in edits. ttyACM7OO is two deletions from ttyACM7 but three
  // edits from ttyACM0, so ttyACM7 wins. ttyacm0 is three deletions from tty0 and three changes of
  // case from ttyACM0, and the latter must be named. ttyACM2 is one change from both names
  // present, so neither is offered.
  const std::vector<TCase> cases = {
      {"COM3", machine,
       "COM3 is a Windows name; here the analyzer's port is named like ttyACM0: the USB serial "
       "ports present are ttyACM0, ttyACM7."},
      {"com12",
       {"tty0", "ttyUSB0"},
       "com12 is a Windows name; here the analyzer's port is named like ttyACM0: the USB serial "
       "port present is ttyUSB0."},
      {"COM3",
       {"tty0", "ttyS0"},
       "COM3 is a Windows name; here the analyzer's port is named like ttyACM0, and no USB "
       "serial port is present: plug the device in."},
      {"ttyACM7OO", machine, "the nearest port present is ttyACM7: give that name."},
      {"ttyAMC0", machine, "the nearest port present is ttyACM0: give that name."},
      {"ttyacm0", machine, "the nearest port present is ttyACM0: give that name."},
      {"ttyUSB0",
       {"ttyUSB1", "ttyS0"},  // the USB serial port before ttyS0 at the same distance
       "the nearest port present is ttyUSB1: give that name."},
      {"ttyACM2", {"ttyACM0", "ttyACM1"}, ""},  // two as close: no guess
      {"ttyXYZ99", machine, ""},                // nothing close
      {"ttyACM0", {}, ""},                      // nothing present
      {"COM", machine, ""},                     // not a Windows port name
  };
  for (const TCase& c : cases) EXPECT_EQ(NearestPortOf(c.typed, c.present), c.said) << c.typed;
}

TEST(NearestPort, TheReasonLooksBesideTheNameGiven) {
  TempDir dir;
  // Making a device node takes root, a link to one does not, so the test runs as any user.
  fs::create_symlink("/dev/null", dir / "ttyACM7");  // a character device by its target
  std::ofstream(dir / "ttyACM8") << "";              // a plain file is no port
  const std::string typo =
      MakeCommError(ECommError::Kind::NoSuchPort, ENOENT, dir / "ttyACM7OO").what();
  EXPECT_NE(typo.find("No such file or directory): the nearest port present is ttyACM7: give that "
                      "name"),
            std::string::npos)
      << typo;
  // Were the plain file ttyACM8 taken for a port, the sentence would list two ports in the plural
  // and this would fail.
  const std::string windows =
      MakeCommError(ECommError::Kind::NoSuchPort, ENOENT, dir / "COM3").what();
  EXPECT_NE(windows.find("COM3 is a Windows name; here the analyzer's port is named like ttyACM0: "
                         "the USB serial port present is ttyACM7."),
            std::string::npos)
      << windows;
  // ttyQQQ55 is five edits from ttyACM7, too far for a suggestion, so the general advice has to
  // appear in its place.
  const std::string far =
      MakeCommError(ECommError::Kind::NoSuchPort, ENOENT, dir / "ttyQQQ55").what();
  EXPECT_NE(far.find(": plug the device in, refresh the port list and pick its port."),
            std::string::npos)
      << far;
}
