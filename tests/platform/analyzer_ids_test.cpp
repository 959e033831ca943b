// The analyzer's identity file: what is taken, what refuses the file (it also becomes the udev
// rule), and which ports match. 1209:0001..0010 are pid.codes' ids reserved for testing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ports/AnalyzerIds.h"

namespace {
// Covers the path from identity text to a yes or no for a port. ParseAnalyzerIds turns text into a
// result that holds either an error or the ids, IsAnalyzer weighs those ids against the identity
// of one port, and ReadAnalyzerIds does the parsing for a named file and puts its path before the
// message. The tests share no state; Usb only builds the identity to compare.
TUsbIdentity Usb(std::string vendor, std::string product, std::string name) {
  TUsbIdentity usb;
  usb.vendor = std::move(vendor);
  usb.product = std::move(product);
  usb.productName = std::move(name);
  return usb;
}

TEST(AnalyzerIds, TakesProductsAndIdsAroundCommentsAndBlankLines) {
  // The values lose the blanks and the carriage return around them, and a tab separates as well as
  // a space does. The two spaces inside "Other  Name" must stay, because a product string is
  // matched exactly.
  const TAnalyzerIdsRead read = ParseAnalyzerIds(
      "# comment\n\n  product QX40528 CAN Analyzer USB  \r\n\t# indented comment\n"
      "usb 1209:000A\nproduct\tOther  Name\n");
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.ids.products,
            (std::vector<std::string>{"QX40528 CAN Analyzer USB", "Other  Name"}));
  // ASSERT ends the test here if the list is empty, so index 0 below is not read out of bounds.
  ASSERT_EQ(read.ids.usb.size(), 1u);
  EXPECT_EQ(read.ids.usb[0].vendor, "1209");
  EXPECT_EQ(read.ids.usb[0].product, "000a");  // as sysfs gives it
}

TEST(AnalyzerIds, AFaultRefusesTheWholeFileNamingItsLine) {
  struct TCase {
    std::string text, error;
  };
  // Lines count from 1. The last two texts have no line at fault, so their error carries no
  // number.
  const std::vector<TCase> cases = {
      {"product A\nusb 1209:1\n", "line 2: \"usb\" wants VVVV:PPPP, 4 hex digits each"},
      {"usb 1209-0001\n", "line 1: \"usb\" wants VVVV:PPPP, 4 hex digits each"},
      {"usb 12g9:0001\n", "line 1: \"usb\" wants VVVV:PPPP, 4 hex digits each"},
      {"usb 1209:0001:0002\n", "line 1: \"usb\" wants VVVV:PPPP, 4 hex digits each"},
      {"product\n", "line 1: no product string after \"product\""},
      {"product QX*\n", "line 1: '*' in the product string (udev would read it as a pattern)"},
      {"product A|B\n", "line 1: '|' in the product string (udev would read it as a pattern)"},
      {"product say \"hi\"\n",
       "line 1: '\"' in the product string (udev would read it as a pattern)"},
      {"product a\x1b[2J\n", "line 1: a control character in the product string"},
      {"vendor 1209\n", "line 1: unknown key \"vendor\" (known: product, usb)"},
      {"# only comments\n\n", "no \"product\" or \"usb\" line"},
      {"", "no \"product\" or \"usb\" line"},
  };
  for (const TCase& c : cases) {
    const TAnalyzerIdsRead read = ParseAnalyzerIds(c.text);
    EXPECT_EQ(read.error, c.error) << c.text;
    EXPECT_TRUE(read.ids.products.empty() && read.ids.usb.empty()) << c.text;
  }
}

TEST(AnalyzerIds, APortMatchesByProductStringOrById) {
  const TAnalyzerIds ids =
      ParseAnalyzerIds("product QX40528 CAN Analyzer USB\nusb 1209:0002\n").ids;
  // 0403:6001 is not in the list, so the product string alone decides.
  EXPECT_TRUE(IsAnalyzer(ids, Usb("0403", "6001", "QX40528 CAN Analyzer USB")));
  EXPECT_TRUE(IsAnalyzer(ids, Usb("1209", "0002", "")));
  EXPECT_TRUE(IsAnalyzer(ids, Usb("1209", "0002", "Something else")));
  // The id is one off the listed 0002, which leaves the decision to the string; it lacks only "
  // USB".
  EXPECT_FALSE(IsAnalyzer(ids, Usb("1209", "0003", "QX40528 CAN Analyzer")));  // exact only
  EXPECT_FALSE(IsAnalyzer(ids, Usb("1209", "0003", "qx40528 can analyzer usb")));
  EXPECT_FALSE(IsAnalyzer(ids, TUsbIdentity{}));  // not a USB port
  // With no product line in the list, an empty product string must not count as a match.
  EXPECT_FALSE(IsAnalyzer(ParseAnalyzerIds("usb 1209:0002\n").ids, Usb("", "", "")));
}

TEST(AnalyzerIds, ThePackagedFileReadsAndANamedFileFaultNamesIt) {
  const TAnalyzerIdsRead packaged = ReadAnalyzerIds(QX_ANALYZER_IDS_FILE);
  ASSERT_EQ(packaged.error, "");
  EXPECT_EQ(packaged.ids.products, std::vector<std::string>{"QX40528 CAN Analyzer USB"});

  const qxtest::TempDir dir;
  const std::string missing = dir / "missing";
  EXPECT_EQ(ReadAnalyzerIds(missing).error, missing + ": cannot be read");
  const std::string bad = dir / "bad";
  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is read.
  std::ofstream(bad) << "product A\nproduct B*\n";
  EXPECT_EQ(ReadAnalyzerIds(bad).error,
            bad + ": line 2: '*' in the product string (udev would read it as a pattern)");
  const std::string big = dir / "big";
  // The long line is a valid comment, so only the size, 65547 bytes against 65536, can refuse this
  // file.
  std::ofstream(big) << "product A\n" << std::string(64 * 1024, '#') << "\n";
  EXPECT_EQ(ReadAnalyzerIds(big).error, big + ": more than 64 KiB, not an identity file");
}
}  // namespace
