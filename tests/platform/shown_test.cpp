// Text from outside as a terminal is shown it, and as JSON carries it: a table of what a device,
// a /dev name or a process name may hold.
#include "system/Shown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct TCase {
  std::string raw, shown, json;  // json: the dump's text after JsonShown
};

const std::vector<TCase> kCases = {
    {"QX40528 CAN Analyzer USB", "QX40528 CAN Analyzer USB", "QX40528 CAN Analyzer USB"},
    {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c",
     "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c"},
    {"a\x1b[2Jb", "a?[2Jb", "a\x1b[2Jb"},              // C0: the dump escapes it
    {"bell\x07\r\n\t", "bell????", "bell\x07\r\n\t"},  //
    {"del\x7f", "del?", "del\\u007f"},                 //
    {"csi\xc2\x9b"
     "1m",
     "csi?1m", "csi\\u009b1m"},             // C1 as a code point
    {"nel\xc2\x85", "nel?", "nel\\u0085"},  //
    {"csi\x9b"
     "1m",
     "csi?1m",
     "csi\xef\xbf\xbd"
     "1m"},  // C1 as a byte: not UTF-8
    {"rlo\xe2\x80\xae"
     "gpj.exe",
     "rlo?gpj.exe", "rlo\\u202egpj.exe"},
    {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "????", "\\u202a\\u202b\\u202c\\u202d"},
    {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "????", "\\u2066\\u2067\\u2068\\u2069"},
    {"\xe2\x80\xa9", "\xe2\x80\xa9", "\xe2\x80\xa9"},            // beside them, kept
    {"cut\xe2\x80", "cut??", "cut\xef\xbf\xbd\xef\xbf\xbd"},     // a sequence cut short
    {"over\xc0\xaf", "over??", "over\xef\xbf\xbd\xef\xbf\xbd"},  // overlong '/'
    {"sur\xed\xa0\x80", "sur???", "sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
    {"big\xf4\x90\x80\x80", "big????",
     "big\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // beyond U+10FFFF
    {"\xff\xfe", "??", "\xef\xbf\xbd\xef\xbf\xbd"},
};

TEST(Shown, ControlsAndBytesThatAreNotUtf8BecomeQuestionMarks) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(plat::ShownText(c.raw), c.shown);
    EXPECT_EQ(plat::ShownText(c.shown), c.shown);  // shown once is shown
  }
}

// JsonShown sees dumped text: C0 there is escaped already, so only the rest is asked of it.
TEST(Shown, JsonEscapesWhatTheDumpLeaves) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(plat::JsonShown(c.raw), c.json);
  }
  EXPECT_EQ(plat::JsonShown(R"({"a":"\u001b"})"), R"({"a":"\u001b"})");
}
}  // namespace
