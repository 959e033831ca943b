// qxflash's command line as a user types it: the option forms, each command's own help, a close
// match for a slip, and one plain line with status 1 for every usage error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "JobKinds.h"
#include "RunProgram.h"
#include "TestSupport.h"

using namespace qxtest;
namespace fs = std::filesystem;

namespace {
ProgramResult Qxflash(const std::vector<std::string>& args) {
  return RunProgram(QXFLASH_PATH, args);
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Every command but help, the job commands from their table.
std::vector<std::string> Commands() {
  std::vector<std::string> names{"update", "verify", "watch", "report", "list"};
  for (const TJobKindRow& row : kJobKinds) names.emplace_back(row.name);
  return names;
}

// The options a command's usage offers: those of its synopsis (up to the first blank line) and
// of its option lines ("  -p, --port PORT ..."), not those its prose mentions.
std::set<std::string> OptionsIn(const std::string& usage) {
  static const std::regex option(R"((^|[\s(/,\[])(--?[a-z][a-z0-9-]*))");
  std::string offered = usage.substr(0, usage.find("\n\n"));
  std::istringstream lines(usage);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("  -", 0) == 0) offered += "\n" + l.substr(0, l.find("  ", 2));
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(offered.begin(), offered.end(), option);
       it != std::sregex_iterator(); ++it)
    found.insert((*it)[2]);
  return found;
}

struct QxflashOptions : ::testing::Test {
  TempDir dir;
  const std::string image = dir / "fw.sim";
  void SetUp() override { PutFile(image, Pattern(300, 1)); }
  // A port that is not there: its name in the reason shows that it reached the port's open.
  std::string NoPort(const std::string& name) const { return dir / name; }
};
}  // namespace

// Each spelling of a port gets the port to the open (exit 3, the port named); several --port
// each take one word and leave the FIRMWARE after them to the command.
TEST_F(QxflashOptions, EveryFormOfAnOptionReachesTheCommand) {
  const std::string a = NoPort("ttyA"), b = NoPort("ttyB");
  const std::string file = dir / "region.bin";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"update", image, "-p", a}, 3},
      {{"update", image, "--port=" + a}, 3},
      {{"update", image, "--port", a}, 3},
      {{"update", "-p" + a, image}, 3},
      {{"update", "--port", a, image}, 3},
      {{"update", "-p", a, "--port=" + b, image}, 8},
      {{"update", image, "-q", "-p", a}, 3},
      {{"update", image, "--verbose", "-p", a, "--retries=1"}, 3},
      {{"-v", "update", image, "-p", a}, 3},
      {{"verify", "--port=" + a, image, "--no-run-check", "--quiet"}, 3},
      {{"read", "--target=1", "--region", "0", file, "-p", a}, 3},
      {{"erase", "-v", "--port=" + a, "--trace=" + (dir / "t.log")}, 3},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Qxflash(c.args);
    EXPECT_EQ(r.status, c.status) << Joined(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find("No serial port " + a), std::string::npos) << Joined(c.args) << r.err;
    if (c.status == 8) {
      EXPECT_NE(r.err.find("No serial port " + b), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(file));
}

// qxflash CMD --help, -h and qxflash help CMD print that command's usage on stdout, exit 0,
// even with the rest of a command line around them; it names what the command takes and no
// other command's options.
TEST_F(QxflashOptions, EachCommandHasItsOwnHelp) {
  struct Case {
    std::string command;
    std::vector<std::string> has, hasNot;
  };
  const Case cases[] = {
      {"update",
       {"--retries N", "-p, --port PORT", "--record FILE", "-q, --quiet", "Exit status"},
       {"--match", "--csv", "--json", "the memory map"}},
      {"verify", {"--no-run-check", "--trace FILE"}, {"--retries", "--settle"}},
      {"watch", {"--match PATTERN", "--settle S", "watch: runs until Ctrl-C"}, {"--trace"}},
      {"report", {"--since", "--csv"}, {"--port", "Exit status"}},
      {"list", {"qxflash list [--json]", "--json"}, {"--port PORT", "--retries"}},
      {"read",
       {"--target T --region R FILE --port PORT", "target 1: region 0 0x00000-0x0FFFF",
        "check the protection word first"},
       {"--retries", "--record"}},
      {"erase", {"usage: qxflash erase --port PORT", "erase target 1"}, {"--target", "--region"}},
  };
  for (const Case& c : cases) {
    const ProgramResult help = Qxflash({c.command, "--help"});
    ASSERT_EQ(help.status, 0) << c.command << help.err;
    EXPECT_EQ(help.out.rfind("usage: qxflash " + c.command + " ", 0), 0u) << help.out;
    for (const std::string& h : c.has)
      EXPECT_NE(help.out.find(h), std::string::npos) << c.command << ": " << h << "\n" << help.out;
    for (const std::string& h : c.hasNot)
      EXPECT_EQ(help.out.find(h), std::string::npos) << c.command << ": " << h << "\n" << help.out;
  }
  for (const std::string& command : Commands()) {
    const ProgramResult help = Qxflash({command, "--help"});
    EXPECT_TRUE(help.err.empty()) << help.err;
    for (const std::vector<std::string>& args : {std::vector<std::string>{command, "-h"},
                                                 {"help", command},
                                                 {"--help", command},
                                                 {"-q", command, "--help"}}) {
      const ProgramResult r = Qxflash(args);
      EXPECT_EQ(r.status, 0) << Joined(args) << r.err;
      EXPECT_EQ(r.out, help.out) << Joined(args);
    }
    // The tests' seams stay out of every usage.
    for (const char* seam : {"--dev-root", "--sys-root", "--poll-ms"})
      EXPECT_EQ(help.out.find(seam), std::string::npos) << command << " " << seam;
  }
  // Asked amid a whole command line, it is still the help, and nothing else is done.
  const ProgramResult amid = Qxflash({"update", image, "--port", NoPort("x"), "-v", "--help"});
  EXPECT_EQ(amid.status, 0) << amid.err;
  EXPECT_EQ(amid.out, Qxflash({"update", "-h"}).out);
  EXPECT_FALSE(fs::exists(NoPort("x")));
}

// Whatever a command's help names, its parser takes: no option of the usage is refused as
// unknown by the command it is listed for.
TEST_F(QxflashOptions, EveryOptionOfACommandsHelpIsTaken) {
  for (const std::string& command : Commands()) {
    const std::set<std::string> named = OptionsIn(Qxflash({command, "--help"}).out);
    ASSERT_TRUE(named.count("--help") && named.count("-q")) << command;
    for (const std::string& option : named) {
      const ProgramResult r = Qxflash({command, option});
      EXPECT_EQ(r.err.find("unexpected argument"), std::string::npos)
          << command << " " << option << ": " << r.err;
    }
  }
}

// A slip of a letter or two in a command or an option is named with the one meant; a word far
// from every name is not given a guess.
TEST_F(QxflashOptions, AMistypedNameGetsTheClosestOne) {
  const std::string p = NoPort("ttyA");
  struct Case {
    std::vector<std::string> args;
    std::string says;  // empty: no suggestion at all
    std::string suggestion;
  };
  const Case cases[] = {
      {{"updat", image, "--port", p}, "unknown command 'updat'", "update"},
      {{"udpate", image}, "unknown command 'udpate'", "update"},
      {{"lsit"}, "unknown command 'lsit'", "list"},
      {{"--verison"}, "unknown command '--verison'", "--version"},
      {{"help", "eras"}, "unknown command 'eras'", "erase"},
      {{"update", image, "--prot", p}, "unexpected argument '--prot'", "--port"},
      {{"update", image, "-p", p, "--retires=2"}, "unexpected argument '--retires=2'", "--retries"},
      {{"watch", image, "--setle", "5"}, "unexpected argument '--setle'", "--settle"},
      {{"list", "--jsno"}, "unexpected argument '--jsno'", "--json"},
      {{"report", "r.jsonl", "--cvs"}, "unexpected argument '--cvs'", "--csv"},
      {{"frobnicate"}, "unknown command 'frobnicate'", ""},
      {{"update", image, "--port", p, "--json"}, "unexpected argument '--json'", ""},
      {{"update", image, "--port", p, "-x"}, "unexpected argument '-x'", ""},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Qxflash(c.args);
    EXPECT_EQ(r.status, 1) << Joined(c.args);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.suggestion.empty()) {
      EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("(did you mean '" + c.suggestion + "'?)"), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(p));
}

// Every usage error: status 1, nothing on stdout, one line of qxflash's own on stderr; the
// parser's own words and its codes never reach the user.
TEST_F(QxflashOptions, UsageErrorsAreOnePlainLineWithStatusOne) {
  const std::string a = NoPort("ttyA");
  const std::string file = dir / "region.bin";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"update", image}, "update needs FIRMWARE and --port PORT"},
      {{"update", "-p", a}, "update needs FIRMWARE and --port PORT"},
      {{"update", image, "-p"}, "--port needs PORT"},
      {{"update", image, "--port="}, "--port needs PORT"},
      {{"update", image, "-p", a, "--retries"}, "--retries needs N"},
      {{"update", image, "-p", a, "--retries", "x"}, "--retries takes a number from 0 to 100"},
      {{"update", image, "-p", a, "--retries=-1"}, "--retries takes a number from 0 to 100"},
      {{"update", image, "-p", a, "second.sim"}, "unexpected argument 'second.sim'"},
      {{"update", image, "-p", a, "--", "-x"}, "unexpected argument '-x'"},
      {{"update", image, "-p", a, "--port=" + a}, "port " + a + " is given twice"},
      {{"verify", image, "-p", a, "-p", a + "2"}, "verify takes one --port"},
      {{"update", image, "-p", a, "--station", "s1"},
       "--station and --tag go into the record: give --record FILE too"},
      {{"update", image, "-p", a, "--no-run-check=yes"}, "--no-run-check takes no value"},
      {{"list", "--json=1"}, "--json takes no value"},
      {{"--help=all"}, "--help takes no value"},
      {{"list", "extra"}, "unexpected argument 'extra'"},
      {{"erase", "--target", "1", "-p", a}, "unexpected argument '--target'"},
      {{"read", "--target=0", "--region=9", file, "-p", a}, "target 0 has no region 9"},
      {{"read", "--target", "0", file, "-p", a}, "read needs --target T --region R FILE"},
      {{"watch"}, "watch needs FIRMWARE"},
      {{"watch", image, "--settle", "601"}, "--settle takes seconds from 0 to 600"},
      {{"report", "--csv"}, "report needs one or more record FILEs"},
      {{"report", "r.jsonl", "--since=yesterday"}, "--since takes a UTC time in ISO 8601"},
      {{"--version", "update"}, "--version takes nothing more"},
      {{"--version", "x"}, "unknown command 'x'"},
      {{"-q"}, "no command"},
      {{"help", "nothing"}, "unknown command 'nothing'"},
      {{"help", "update", "more"}, "unexpected argument 'more'"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Qxflash(c.args);
    EXPECT_EQ(r.status, 1) << Joined(c.args) << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << Joined(c.args) << "\n" << r.out;
    EXPECT_EQ(r.err.rfind("qxflash: " + c.says, 0), 0u) << Joined(c.args) << "\n" << r.err;
    const std::string tail = "; see qxflash --help\n";
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.compare(r.err.size() - std::min(r.err.size(), tail.size()), tail.size(), tail),
              0)
        << r.err;
  }
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(file));
}
