// The command line called in-process: the options as the commands get them, the usage errors
// and each command's help as Execute says them, and a record written by the record's own writer
// read back by report. What only a process shows (statuses of signals, the terminal, pipes)
// stays with the program's tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "JobKinds.h"
#include "Options.h"
#include "Record.h"
#include "Report.h"
#include "Terminal.h"
#include "TestSupport.h"

using namespace qxtest;

namespace {
struct Said {
  int status = -1;
  std::string out, err;
};

// stdout and stderr of a call, each into a file of the test's own folder for its duration.
Said Captured(const TempDir& dir, const std::function<int()>& call) {
  const std::string outName = dir / "stdout.txt", errName = dir / "stderr.txt";
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  std::FILE* out = std::fopen(outName.c_str(), "w");
  std::FILE* err = std::fopen(errName.c_str(), "w");
  EXPECT_TRUE(out && err && savedOut >= 0 && savedErr >= 0);
  ::dup2(::fileno(out), 1);
  ::dup2(::fileno(err), 2);
  Said said;
  said.status = call();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  std::fclose(out);
  std::fclose(err);
  said.out = Slurp(outName);
  said.err = Slurp(errName);
  return said;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

struct CliInProcess : ::testing::Test {
  TempDir dir;
  const std::string image = dir / "fw.sim";
  Said Run(const std::vector<std::string>& args) {
    return Captured(dir, [&] { return Execute(args); });
  }
};
}  // namespace

// What the commands get: every use of --port and --tag in order, the last of the others, the
// last of -q/-v wherever it stands, the report's bounds in the record's own form.
TEST_F(CliInProcess, TheCommandsGetTheValuesAsGiven) {
  TOptions o;
  std::string error;
  ASSERT_TRUE(ParseOptions({"-q", "update", image, "-p", "ttyA", "--port=ttyB", "--retries", "3",
                            "--retries=5", "--record", "r.jsonl", "--tag", "lot=L1", "--tag",
                            "op=ann", "--station", "s1", "--no-run-check", "-v"},
                           o, error))
      << error;
  EXPECT_EQ(o.command, TCommand::Update);
  EXPECT_EQ(o.file, image);
  EXPECT_EQ(o.ports, (std::vector<std::string>{"ttyA", "ttyB"}));
  EXPECT_EQ(o.retries, 5);
  EXPECT_EQ(o.record, "r.jsonl");
  EXPECT_EQ(o.station, "s1");
  EXPECT_EQ(o.tags,
            (std::vector<std::pair<std::string, std::string>>{{"lot", "L1"}, {"op", "ann"}}));
  EXPECT_FALSE(o.runCheck);
  EXPECT_EQ(o.verbosity, 1);

  TOptions r;
  ASSERT_TRUE(ParseOptions({"report", "a.jsonl", "b.jsonl", "--since", "2026-12-17T06:00",
                            "--until=2026-12-18", "--csv"},
                           r, error))
      << error;
  EXPECT_EQ(r.command, TCommand::Report);
  EXPECT_EQ(r.files, (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
  EXPECT_EQ(r.since, "2026-12-17T06:00:00.000Z");
  EXPECT_EQ(r.until, "2026-12-18T00:00:00.000Z");
  EXPECT_TRUE(r.csv);

  for (const TJobKindRow& row : kJobKinds) {
    TOptions j;
    std::vector<std::string> args{std::string(row.name), "-p", "ttyA"};
    if (row.takesRegion) args.insert(args.end(), {"--target", "0", "--region", "0"});
    if (row.file != TJobFile::None) args.push_back("region.bin");
    ASSERT_TRUE(ParseOptions(args, j, error)) << Joined(args) << ": " << error;
    EXPECT_EQ(j.command, TCommand::Job);
    EXPECT_EQ(j.job, row.kind) << row.name;
  }
}

// A usage error: status 1, nothing on stdout, one line on stderr that ends pointing at the usage
// of the command it is about; an empty word (an unset variable) is refused as such.
TEST_F(CliInProcess, UsageErrorsAndEmptyValuesAreOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // stderr whole
  };
  const Case cases[] = {
      {{"update", image}, "qxflash: update needs --port PORT; see qxflash update --help\n"},
      {{"read", "-p", "ttyA"},
       "qxflash: read needs --target T, --region R and FILE; see qxflash read --help\n"},
      {{"update", image, "-p", "ttyA", "--retries=101"},
       "qxflash: --retries takes a number from 0 to 100; see qxflash update --help\n"},
      {{"verify", image, "-p", "ttyA", "-p", "ttyB"},
       "qxflash: verify takes one --port; see qxflash verify --help\n"},
      {{"update", image, "-p", "ttyA", "--tag", "lot=1", "--record", "r", "--tag", "lot=2"},
       "qxflash: --tag lot is given twice; see qxflash update --help\n"},
      {{"flash", image},
       "qxflash: unknown command 'flash' (did you mean 'update'?); see qxflash "
       "--help\n"},
      {{"-q"}, "qxflash: no command; see qxflash --help\n"},
      {{"update", image, "-p", "ttyA", "--record", ""},
       "qxflash: --record needs FILE; it was given an empty word (an unset variable?); see "
       "qxflash update --help\n"},
      {{"update", image, "-p", ""},
       "qxflash: --port needs PORT; it was given an empty word (an unset variable?); see qxflash "
       "update --help\n"},
      {{"watch", image, "--match="},
       "qxflash: --match needs PATTERN; it was given an empty word (an unset variable?); see "
       "qxflash watch --help\n"},
      {{"watch", image, "--match", ""},
       "qxflash: --match needs PATTERN; it was given an empty word (an unset variable?); see "
       "qxflash watch --help\n"},
      {{"update", "", "-p", "ttyA"},
       "qxflash: FIRMWARE is an empty word (an unset variable?); see qxflash update --help\n"},
      {{"report", ""},
       "qxflash: FILE is an empty word (an unset variable?); see qxflash report --help\n"},
  };
  for (const Case& c : cases) {
    const Said s = Run(c.args);
    EXPECT_EQ(s.status, 1) << Joined(c.args);
    EXPECT_EQ(s.out, "") << Joined(c.args);
    EXPECT_EQ(s.err, c.line) << Joined(c.args);
  }
  // No arguments at all: the whole usage on stderr.
  const Said none = Run({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, Usage());
}

// Each command's help, however asked, is that command's usage on stdout with status 0; the
// whole usage names every command.
TEST_F(CliInProcess, EachCommandsHelpIsItsOwnUsage) {
  std::vector<std::string> names{"update", "verify", "watch", "report", "list"};
  for (const TJobKindRow& row : kJobKinds) names.emplace_back(row.name);
  const std::string all = Usage();
  for (const std::string& name : names) {
    const std::string own = Usage(name);
    EXPECT_EQ(own.rfind("usage: qxflash " + name + " ", 0), 0u) << own;
    EXPECT_NE(own, all);
    EXPECT_NE(all.find("qxflash " + name + " "), std::string::npos) << name;
    for (const std::vector<std::string>& asked : std::vector<std::vector<std::string>>{
             {name, "--help"}, {name, "-h"}, {"help", name}, {"-q", name, "-h"}}) {
      const Said s = Run(asked);
      EXPECT_EQ(s.status, 0) << Joined(asked);
      EXPECT_EQ(s.out, own) << Joined(asked);
      EXPECT_EQ(s.err, "") << Joined(asked);
    }
  }
  for (const std::vector<std::string>& asked :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    const Said s = Run(asked);
    EXPECT_EQ(s.status, 0) << Joined(asked);
    EXPECT_EQ(s.out, all) << Joined(asked);
  }
}

// The helps' examples: each command's help has its own, the whole usage the first of each, and
// every example is a command line the parser takes (an option renamed breaks it here).
TEST_F(CliInProcess, EveryExampleOfTheHelpsIsTaken) {
  const std::vector<std::vector<std::string>> examples = UsageExamples();
  ASSERT_FALSE(examples.empty());
  std::vector<std::string> names{"update", "verify", "watch", "report", "list"};
  for (const TJobKindRow& row : kJobKinds) names.emplace_back(row.name);
  for (const std::string& name : names) {
    const std::string own = Usage(name);
    const size_t at = own.find("\nExamples:\n  qxflash " + name);
    EXPECT_NE(at, std::string::npos) << own;
    EXPECT_LT(at, own.find("\nExit status:\n")) << own;
    EXPECT_NE(Usage().find("Examples:\n"), std::string::npos);
  }
  for (const std::vector<std::string>& words : examples) {
    TOptions o;
    std::string error;
    EXPECT_TRUE(ParseOptions(words, o, error)) << Joined(words) << ": " << error;
    EXPECT_TRUE(words.front() == "help" || o.command != TCommand::Help) << Joined(words);
  }
}

// Two runs written through the record's own writer, one ok and one that found no bootloader,
// read back by report: both lines taken, the image and the failure's kind named.
TEST_F(CliInProcess, AReportReadsTheRecordsWrittenInProcess) {
  const std::string record = dir / "r.jsonl";
  TOptions o;
  o.file = image;
  o.record = record;
  o.station = "s1";
  TImage held;
  held.path = image;
  held.bytes = std::make_shared<std::vector<uint8_t>>(Pattern(300, 1));
  held.sha256 = std::string(64, 'a');
  TDeviceRun ok;
  ok.port = "ttyA";
  ok.usb.vendor = "1d50";
  ok.usb.serial = "S1";
  ok.seconds = 12.5;
  ok.figures.write = 4.0;
  TDeviceRun failed = ok;
  failed.port = "ttyB";
  failed.usb.serial = "S2";
  failed.result = TResult::Fail(TReason::NoBootloader);
  failed.status = 4;
  failed.seconds = 3.0;
  {
    Terminal term;
    std::unique_ptr<TRecord> file = TRecord::Open(record, term);
    ASSERT_TRUE(file);
    for (const TDeviceRun& run : {ok, failed})
      ASSERT_TRUE(file->Write(RecordOf(o, "update", run.port, run.usb, held, run), term));
  }
  const std::string text = Slurp(record);
  EXPECT_NE(text.find("\"station\":\"s1\""), std::string::npos) << text;

  const Said s = Run({"report", record});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out.rfind("records: 1 file, 2 lines, 2 taken, 0 skipped\n", 0), 0u) << s.out;
  for (const std::string& want :
       {"image " + held.sha256 + "  fw.sim\n", std::string("  runs 2, devices 2\n"),
        std::string("  ok 1, failed 1 (NoBootloader 1), stopped 0\n"),
        std::string("overall (1 image)\n")})
    EXPECT_NE(s.out.find(want), std::string::npos) << want << s.out;

  const Said csv = Run({"report", record, "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(csv.out.find("\nimage,fw.sim," + held.sha256 + ",2,2,0,1,1,0,1,50.0,NoBootloader=1,"),
            std::string::npos)
      << csv.out;
}
