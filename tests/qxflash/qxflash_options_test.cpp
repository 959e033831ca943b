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
       {"--retries N", "-p, --port PORT", "--record FILE", "--json", "-q, --quiet", "Exit status"},
       {"--match", "--csv", "the memory map"}},
      {"verify", {"--no-run-check", "--trace FILE"}, {"--retries", "--settle"}},
      {"watch", {"--match PATTERN", "--settle S", "Ctrl-C (or SIGHUP, SIGTERM)"}, {"--trace"}},
      {"report", {"--since", "--csv"}, {"--port", "--retries"}},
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

// Every help fits an 80-column terminal, and lists the exit statuses of its own command only.
TEST_F(QxflashOptions, HelpFitsTheTerminalAndNamesItsOwnExitStatuses) {
  struct Case {
    std::string command;
    std::set<int> statuses;
  };
  const Case cases[] = {
      {"update", {0, 1, 2, 3, 4, 5, 6, 8, 9, 130}},
      {"verify", {0, 1, 2, 3, 4, 5, 6, 9, 130}},
      {"read", {0, 1, 2, 3, 4, 5, 7, 130}},
      {"erase", {0, 1, 2, 3, 4, 5, 7, 130}},
      {"watch", {1, 2, 130}},
      {"report", {0, 1, 2}},
      {"list", {0, 1}},
      {"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 130}},  // qxflash --help: all of them
  };
  static const std::regex status(R"(^  (\d+) +\S)");
  for (const Case& c : cases) {
    const ProgramResult help =
        Qxflash(c.command.empty() ? std::vector<std::string>{"--help"}
                                  : std::vector<std::string>{c.command, "-h"});
    ASSERT_EQ(help.status, 0) << c.command;
    std::istringstream lines(help.out.substr(help.out.find("\nExit status:\n")));
    std::set<int> listed;
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (std::regex_search(l, m, status)) listed.insert(std::stoi(m[1]));
    }
    EXPECT_EQ(listed, c.statuses) << c.command << "\n" << help.out;
    std::istringstream all(help.out);
    for (std::string l; std::getline(all, l);) EXPECT_LE(l.size(), 80u) << c.command << ": " << l;
  }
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
      {{"update", image, "--port", p, "--csv"}, "unexpected argument '--csv'", ""},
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

// Every usage error: status 1, nothing on stdout, one line of qxflash's own on stderr that ends
// pointing at the help of the command it is about; the parser's own words and its codes never
// reach the user. What is missing is named alone.
TEST_F(QxflashOptions, UsageErrorsAreOnePlainLineWithStatusOne) {
  const std::string a = NoPort("ttyA");
  const std::string file = dir / "region.bin";
  struct Case {
    std::vector<std::string> args;
    std::string says;
    std::string help;  // the usage pointed at: "qxflash update --help"; empty: qxflash --help
  };
  const Case cases[] = {
      {{"update", image}, "update needs --port PORT", "update"},
      {{"update", "-p", a}, "update needs FIRMWARE; see", "update"},
      {{"update"}, "update needs FIRMWARE and --port PORT", "update"},
      {{"update", image, "-p"}, "--port needs PORT", "update"},
      {{"update", image, "--port="}, "--port needs PORT", "update"},
      {{"update", image, "-p", a, "--retries"}, "--retries needs N", "update"},
      {{"update", image, "-p", a, "--retries", "x"},
       "--retries takes a number from 0 to 100",
       "update"},
      {{"update", image, "-p", a, "--retries=-1"},
       "--retries takes a number from 0 to 100",
       "update"},
      {{"update", image, "-p", a, "second.sim"}, "unexpected argument 'second.sim'; see", "update"},
      {{"update", image, "/dev/ttyACM0"},
       "unexpected argument '/dev/ttyACM0' (a port? give it as -p /dev/ttyACM0)",
       "update"},
      {{"verify", image, "ttyUSB1"},
       "unexpected argument 'ttyUSB1' (a port? give it as -p ttyUSB1)",
       "verify"},
      {{"read", "--target=1", "--region=0", file, "COM3"},
       "unexpected argument 'COM3' (a port? give it as -p COM3)",
       "read"},
      {{"update", image, "-p", a, "--", "-x"}, "unexpected argument '-x'", "update"},
      {{"update", image, "-p", a, "--port=" + a}, "port " + a + " is given twice", "update"},
      {{"verify", image, "-p", a, "-p", a + "2"}, "verify takes one --port", "verify"},
      {{"update", image, "-p", a, "--station", "s1"},
       "--station and --tag go into the record: give --record FILE too",
       "update"},
      {{"update", image, "-p", a, "--no-run-check=yes"}, "--no-run-check takes no value", "update"},
      {{"list", "--json=1"}, "--json takes no value", "list"},
      {{"list", "--port", a}, "unexpected argument '--port' (list takes no --port)", "list"},
      {{"--help=all"}, "--help takes no value", ""},
      {{"list", "extra"}, "unexpected argument 'extra'; see", "list"},
      {{"erase", "--target", "1", "-p", a},
       "unexpected argument '--target' (erase takes no --target)",
       "erase"},
      {{"read", "--target=0", "--region=9", file, "-p", a}, "target 0 has no region 9", "read"},
      {{"read", "--target", "0", file, "-p", a}, "read needs --region R; see", "read"},
      {{"read", "-p", a}, "read needs --target T, --region R and FILE; see", "read"},
      {{"watch"}, "watch needs FIRMWARE", "watch"},
      {{"watch", image, "--settle", "601"}, "--settle takes seconds from 0 to 600", "watch"},
      {{"report", "--csv"}, "report needs one or more record FILEs", "report"},
      {{"report", "r.jsonl", "--since=yesterday"},
       "--since takes a UTC time in ISO 8601",
       "report"},
      {{"--version", "update"}, "--version takes nothing more", ""},
      {{"--version", "x"}, "unknown command 'x'", ""},
      {{"-q"}, "no command", ""},
      {{"help", "nothing"}, "unknown command 'nothing'", ""},
      {{"help", "update", "more"}, "unexpected argument 'more'", "help"},
      {{"flash", image, "-p", a}, "unknown command 'flash' (did you mean 'update'?)", ""},
      // An option of the command before it: the line as meant.
      {{"--port", a, "update", image},
       "--port goes after the command: qxflash update " + image + " --port " + a,
       "update"},
      {{"-v", "-p" + a, "verify", image},
       "--port goes after the command: qxflash -v verify " + image + " -p" + a,
       "verify"},
      {{"--port", a}, "--port goes after the command: qxflash COMMAND --port " + a, ""},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Qxflash(c.args);
    EXPECT_EQ(r.status, 1) << Joined(c.args) << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << Joined(c.args) << "\n" << r.out;
    EXPECT_EQ(r.err.rfind("qxflash: " + c.says, 0), 0u) << Joined(c.args) << "\n" << r.err;
    const std::string tail =
        "; see qxflash " + (c.help.empty() ? std::string() : c.help + " ") + "--help\n";
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.compare(r.err.size() - std::min(r.err.size(), tail.size()), tail.size(), tail),
              0)
        << Joined(c.args) << "\n"
        << r.err;
  }
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(file));
}

// An empty value (an unset shell variable) is a usage error naming its option, before anything
// is opened or created: no record, no trace, no port.
TEST_F(QxflashOptions, EmptyValuesAreUsageErrors) {
  const std::string a = NoPort("ttyA");
  const std::string record = dir / "r.jsonl", trace = dir / "t.log", file = dir / "r.bin";
  struct Case {
    std::vector<std::string> args;
    std::string option;
  };
  const Case cases[] = {
      {{"update", image, "-p", a, "--record", ""}, "--record needs FILE"},
      {{"update", image, "-p", a, "--trace", ""}, "--trace needs FILE"},
      {{"update", image, "-p", ""}, "--port needs PORT"},
      {{"update", image, "--port", ""}, "--port needs PORT"},
      {{"update", image, "--port="}, "--port needs PORT"},
      {{"watch", image, "--match", ""}, "--match needs PATTERN"},
      {{"watch", image, "--match="}, "--match needs PATTERN"},
      {{"update", image, "-p", a, "--record", record, "--station", ""}, "--station needs NAME"},
      {{"update", image, "-p", a, "--record", record, "--tag", ""}, "--tag needs KEY=VALUE"},
      {{"verify", image, "-p", a, "--record", record, "--expect-sha256", ""},
       "--expect-sha256 needs HEX"},
      {{"read", "--target", "", "--region", "0", file, "-p", a}, "--target needs T"},
      {{"update", "", "-p", a, "--record", record}, "FIRMWARE is an empty word"},
      {{"report", ""}, "FILE is an empty word"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Qxflash(c.args);
    EXPECT_EQ(r.status, 1) << Joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("qxflash: " + c.option, 0), 0u) << Joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(fs::exists(a) || fs::exists(record) || fs::exists(trace) || fs::exists(file))
        << Joined(c.args);
  }
}

// Every option with a value, in every spelling of an empty one: "--opt=" never takes the word
// after it (that word would become a record's or a port's name), "--opt ''" and "-o ''" are
// refused alike. Each names its own option; nothing is created under the word that follows.
TEST_F(QxflashOptions, EmptyValuesInEverySpellingNameTheirOption) {
  const std::string next = dir / "swallowed";
  const std::string record = dir / "r.jsonl";
  struct Row {
    const char* option;
    const char* value;
    std::vector<std::string> command;  // a command line that takes it
  };
  const std::vector<Row> rows = {
      {"--port", "PORT", {"update", image}},
      {"--retries", "N", {"update", image, "-p", NoPort("ttyA")}},
      {"--record", "FILE", {"update", image, "-p", NoPort("ttyA")}},
      {"--expect-sha256", "HEX", {"verify", image, "-p", NoPort("ttyA"), "--record", record}},
      {"--station", "NAME", {"verify", image, "-p", NoPort("ttyA"), "--record", record}},
      {"--tag", "KEY=VALUE", {"verify", image, "-p", NoPort("ttyA"), "--record", record}},
      {"--trace", "FILE", {"update", image, "-p", NoPort("ttyA")}},
      {"--since", "TIME", {"report", record}},
      {"--until", "TIME", {"report", record}},
      {"--match", "PATTERN", {"watch", image}},
      {"--settle", "S", {"watch", image}},
      {"--poll-ms", "MS", {"watch", image}},
      {"--dev-root", "DIR", {"watch", image}},
      {"--sys-root", "DIR", {"watch", image}},
      {"--target", "T", {"read", dir / "r.bin", "-p", NoPort("ttyA"), "--region", "0"}},
      {"--region", "R", {"read", dir / "r.bin", "-p", NoPort("ttyA"), "--target", "0"}},
  };
  for (const Row& row : rows) {
    std::vector<std::vector<std::string>> spellings = {{std::string(row.option) + "=", next},
                                                       {row.option, "", next}};
    if (std::string(row.option) == "--port") spellings.push_back({"-p", "", next});
    spellings.push_back({std::string(row.option) + "=", std::string(row.option) + "=" + next});
    for (const std::vector<std::string>& spelling : spellings) {
      std::vector<std::string> args = row.command;
      args.insert(args.end(), spelling.begin(), spelling.end());
      SCOPED_TRACE(Joined(args));
      const ProgramResult r = Qxflash(args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.rfind("qxflash: " + std::string(row.option) + " needs " + row.value, 0), 0u)
          << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_FALSE(fs::exists(next) || fs::exists(record) || fs::exists(NoPort("ttyA")));
    }
  }
}

// A date the calendar does not have is refused as a bound, not read as the next month's.
TEST_F(QxflashOptions, ImpossibleDatesAreRefused) {
  const std::string record = dir / "r.jsonl";
  PutFile(record, {});
  for (const char* date : {"2026-02-29", "2026-02-30", "2026-04-31", "2100-02-29", "2026-13-01",
                           "2026-12-32", "2026-00-10"}) {
    SCOPED_TRACE(date);
    const ProgramResult r = Qxflash({"report", "--since", date, record});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("qxflash: --since takes", 0), 0u) << r.err;
  }
  for (const char* date : {"2024-02-29", "2000-02-29", "2026-12-31", "2026-04-30"}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(Qxflash({"report", "--until", date, record}).status, 0);
  }
}
