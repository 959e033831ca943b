// The bash completion of qxflash, sourced into a plain bash and asked as bash asks it: the line
// typed so far, the cursor at its end; what it offers, one word a line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "JobKinds.h"
#include "MemoryMap.h"
#include "RunProgram.h"
#include "TestSupport.h"

using namespace qxtest;

namespace {
// What the completion offers for `line` (the program's name first), run in folder `cwd`.
std::vector<std::string> Offered(const std::string& line, const std::string& cwd = ".") {
  const std::string script =
      "cd \"$1\" && source \"$2\" && COMP_LINE=$3 && COMP_POINT=${#3} && "
      "_qxflash && printf '%s\\n' \"${COMPREPLY[@]}\"";
  const ProgramResult r =
      RunProgram("/bin/bash", {"-c", script, "bash", cwd, QXFLASH_COMPLETION, line});
  EXPECT_EQ(r.status, 0) << line << ": " << r.err;
  EXPECT_TRUE(r.err.empty()) << line << ": " << r.err;
  std::vector<std::string> words;
  std::istringstream in(r.out);
  for (std::string w; std::getline(in, w);)
    if (!w.empty()) words.push_back(w);
  return words;
}

bool Has(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

std::string Line(const std::string& rest) { return std::string(QXFLASH_PATH) + " " + rest; }

// The options a command's usage offers: its synopsis (up to the first blank line) and its
// option lines ("  -p, --port PORT ..."), not those its prose mentions.
std::set<std::string> HelpOptions(const std::string& command) {
  const std::string help = RunProgram(QXFLASH_PATH, {command, "--help"}).out;
  std::string offered = help.substr(0, help.find("\n\n"));
  std::istringstream lines(help);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("  -", 0) == 0) offered += "\n" + l.substr(0, l.find("  ", 2));
  static const std::regex option(R"((^|[\s(/,\[])(--?[a-z][a-z0-9-]*))");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(offered.begin(), offered.end(), option);
       it != std::sregex_iterator(); ++it)
    found.insert((*it)[2]);
  return found;
}
}  // namespace

// The commands at the start, those that begin with what is typed, and help's COMMAND.
TEST(QxflashCompletion, OffersTheCommands) {
  std::vector<std::string> all = Offered(Line(""));
  for (const char* c : {"update", "verify", "watch", "report", "list", "help", "--version"})
    EXPECT_TRUE(Has(all, c)) << c;
  for (const TJobKindRow& row : kJobKinds) EXPECT_TRUE(Has(all, std::string(row.name)));
  EXPECT_EQ(Offered(Line("upd")), std::vector<std::string>{"update"});
  EXPECT_EQ(Offered(Line("-v ve")), std::vector<std::string>{"verify"});
  EXPECT_EQ(Offered(Line("help er")), std::vector<std::string>{"erase"});
}

// Each command is offered exactly the options its --help names: the script and the usage
// cannot drift apart without this failing.
TEST(QxflashCompletion, OffersEachCommandsOwnOptions) {
  std::vector<std::string> commands{"update", "verify", "watch", "report", "list"};
  for (const TJobKindRow& row : kJobKinds) commands.emplace_back(row.name);
  for (const std::string& command : commands) {
    const std::vector<std::string> offered = Offered(Line(command + " x -"));
    const std::set<std::string> got(offered.begin(), offered.end());
    EXPECT_EQ(got, HelpOptions(command)) << command;
  }
  EXPECT_EQ(Offered(Line("update fw.sim --re")),
            (std::vector<std::string>{"--retries", "--record"}));
}

// -p/--port: the ports qxflash list prints (an extra network port among them, as given, also
// after --port= and past the colons bash splits at); values of the memory map; file names.
TEST(QxflashCompletion, OffersPortsValuesAndFiles) {
  ASSERT_EQ(::setenv("QXUPDATE_EXTRA_PORTS", "rfc2217://bench-pc:4000", 1), 0);
  EXPECT_TRUE(Has(Offered(Line("update fw.sim -p ")), "rfc2217://bench-pc:4000"));
  EXPECT_TRUE(Has(Offered(Line("verify fw.sim --port ")), "rfc2217://bench-pc:4000"));
  EXPECT_TRUE(Has(Offered(Line("update fw.sim --port=")), "rfc2217://bench-pc:4000"));
  // bash keeps "rfc2217://bench-pc:" and replaces only the part after the last colon.
  EXPECT_EQ(Offered(Line("update fw.sim --port rfc2217://bench-pc:4")),
            std::vector<std::string>{"4000"});
  ::unsetenv("QXUPDATE_EXTRA_PORTS");

  EXPECT_EQ(Offered(Line("read --target ")), (std::vector<std::string>{"0", "1"}));
  // A target's own regions, from the memory map, with either spelling of --target.
  for (const TTarget& t : kTargets) {
    std::vector<std::string> regions;
    for (size_t i = 0; i < t.regions.size(); ++i) regions.push_back(std::to_string(i));
    const std::string n = std::to_string(t.number);
    EXPECT_EQ(Offered(Line("read --target " + n + " --region=")), regions) << n;
    EXPECT_EQ(Offered(Line("write --target=" + n + " f.bin --region ")), regions) << n;
  }
  EXPECT_TRUE(Offered(Line("update fw.sim -p x --retries ")).empty());

  TempDir dir;
  PutFile(dir / "firmware-3.10.sim", Pattern(10, 1));
  PutFile(dir / "notes.txt", Pattern(10, 1));
  const std::string cwd = dir.path().string();
  EXPECT_EQ(Offered(Line("update fir"), cwd), std::vector<std::string>{"firmware-3.10.sim"});
  EXPECT_EQ(Offered(Line("read --target 1 --region 0 no"), cwd),
            std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(Offered(Line("update f.sim -p x --trace n"), cwd),
            std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(Offered(Line("list "), cwd).empty());
}
