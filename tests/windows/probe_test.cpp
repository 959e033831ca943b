// Win32 port probe under Wine: the prefix holds the peer's pseudo-terminal as QX_TEST_PORT
// (COM10 to COM255) and again as QX_TEST_FAR_PORT (COM300 or above, beyond the probe).
// Wine lets a held port be opened again, so the "held port is listed" case (access denied)
// cannot be shown here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "WinePort.h"
#include "ports/PortProbe.h"

namespace {
int NumberOf(const std::string& entry) { return std::atoi(entry.c_str() + 3); }

bool Has(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

struct ProbeWine : ::testing::Test {
  std::string port = MappedPort(), far = FarPort();
  void SetUp() override {
    ASSERT_FALSE(port.empty() || far.empty())
        << "QX_TEST_PORT and QX_TEST_FAR_PORT are not set: run through wine-run --peer";
  }
  void TearDown() override { _putenv("QXUPDATE_EXTRA_PORTS="); }
};
}  // namespace

TEST_F(ProbeWine, ListsTheMappedPortInNumericOrderAndNothingPastCom256) {
  const std::vector<std::string> ports = ListComPorts();
  EXPECT_TRUE(Has(ports, port)) << ::testing::PrintToString(ports);
  EXPECT_FALSE(Has(ports, far));
  for (size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(ports[i]);
    EXPECT_EQ(ports[i].rfind("COM", 0), 0u);  // names only, no device-path prefix
    EXPECT_GE(NumberOf(ports[i]), 1);
    EXPECT_LE(NumberOf(ports[i]), 256);
    if (i > 0) {
      EXPECT_LT(NumberOf(ports[i - 1]), NumberOf(ports[i]));  // COM9 before COM10
    }
  }
}

TEST_F(ProbeWine, FamilyBoundsAreInclusive) {
  const int n = NumberOf(port);
  EXPECT_EQ(ProbePorts(DevicePath(""), {{"COM", n, n}}), std::vector<std::string>{port});
  EXPECT_FALSE(Has(ProbePorts(DevicePath(""), {{"COM", n + 1, n + 3}}), port));
  EXPECT_FALSE(Has(ProbePorts(DevicePath(""), {{"COM", n - 3, n - 1}}), port));
}

TEST_F(ProbeWine, ExtraPortsFromTheEnvironmentComeLastWhenPresentAndOnlyOnce) {
  // A name or a device path; listed as written, after the probed ports.
  for (const std::string& extra : {far, DevicePath(far)}) {
    SCOPED_TRACE(extra);
    ASSERT_EQ(_putenv(("QXUPDATE_EXTRA_PORTS=COM299;;" + extra + ";" + port).c_str()), 0);
    const std::vector<std::string> ports = ListComPorts();
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(ports.back(), extra) << ::testing::PrintToString(ports);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), port), 1);
    EXPECT_FALSE(Has(ports, "COM299"));
  }
}

TEST(DevicePathWin, EntryGetsTheDevicePrefixUnlessAlreadyADevicePath) {
  EXPECT_EQ(DevicePath("COM3"), "\\\\.\\COM3");
  EXPECT_EQ(DevicePath("COM256"), "\\\\.\\COM256");
  EXPECT_EQ(DevicePath("\\\\.\\COM3"), "\\\\.\\COM3");
  EXPECT_EQ(DevicePath("\\\\?\\C:\\port"), "\\\\?\\C:\\port");
  EXPECT_EQ(DevicePath(""), "\\\\.\\");
}
