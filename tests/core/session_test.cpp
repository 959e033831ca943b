// The session against the simulated analyzer: one activity at a time, and every end with the
// reason kept where it happened.
#include "Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeUsb.h"
#include "Handshake.h"
#include "JobKinds.h"
#include "LogLines.h"
#include "MemoryMap.h"
#include "PtyPair.h"
#include "RfcServer.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "ports/PortProbe.h"
#include "ports/PortRoots.h"
#include "waits.h"

using enum TJobCode;
using enum TStartAnswer;

using namespace qxtest;

namespace {

// Records what the session says; Pump runs a hook, as a window's nested handlers would.
struct Recorder : TSessionObserver {
  std::vector<std::string> lines;
  std::vector<TPhase> phases;
  std::vector<std::pair<TActivity, TResult>> ends;
  std::function<void()> onPump;
  std::function<void(const std::string&)> onLog;
  bool quit = false;
  void Log(const std::string& line) override {
    lines.push_back(line);
    if (onLog) onLog(line);
  }
  void Phase(TPhase p) override { phases.push_back(p); }
  void Ended(TActivity a, const TResult& r) override { ends.emplace_back(a, r); }
  void Pump() override {
    if (onPump) onPump();
  }
  bool QuitWanted() override { return quit; }
  bool Saw(TPhase p) const { return std::count(phases.begin(), phases.end(), p) > 0; }
};

SimOptions Boot(SimOptions o = {}) {
  o.startInBoot = true;
  return o;
}

constexpr uint32_t kRegion0 = 0x8000;

struct SessionRig {
  TempDir dir;
  SimDevice sim;
  Recorder seen;
  TSession session{seen};
  // On a port inside the process: the session is under test, not the serial layer.
  explicit SessionRig(SimOptions o = Boot()) : sim(std::move(o), SimTransport::InProcess) {
    sim.Start();
  }

  std::string Image(size_t n, unsigned seed) {
    const std::string path = dir / ("fw" + std::to_string(seed) + ".sim");
    PutFile(path, Pattern(n, seed));
    return path;
  }
  bool Holds(const std::string& image, int target = 0, uint32_t at = kRegion0) {
    const std::vector<uint8_t> want = GetFile(image);
    return Slice(sim.Memory(target), at, want.size()) == want;
  }
  bool NoReadBackLeft() {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().extension() == ".b79") return false;
    return true;
  }
};

}  // namespace

TEST(Session, UpdateThroughTheHandshakeEndsWithTheRunRequestAndTheLinkClosed) {
  SessionRig rig{SimOptions{}};  // application firmware first
  const std::string image = rig.Image(1000, 1);
  ASSERT_TRUE(rig.session.Connect(rig.sim.PortPath()).Ok());
  const TSession::TRun run = rig.session.RunUpdate(image, nullptr);
  EXPECT_TRUE(run.result.Ok()) << run.result.Text();
  EXPECT_TRUE(rig.Holds(image));
  EXPECT_EQ(rig.sim.Frames().back(), "0003F000410000");
  EXPECT_FALSE(rig.session.LinkUp());
  EXPECT_EQ(rig.seen.lines.back(), kLogUpdated);
  EXPECT_TRUE(rig.NoReadBackLeft());
  for (TPhase p : {TPhase::Handshake, TPhase::Protection, TPhase::Write, TPhase::Read,
                   TPhase::Compare, TPhase::Run, TPhase::Close})
    EXPECT_TRUE(rig.seen.Saw(p)) << static_cast<int>(p);
}

// An image given by its name (the window's) is read once where the sequence looks at the file:
// the file rewritten while its blocks go out changes neither what is written nor the verdict.
TEST(Session, AnImageGivenByNameIsWrittenAndComparedAsItWasAtItsCheck) {
  SimOptions o = Boot();
  o.replyLatencyMs = 2;  // the blocks go out after the rewrite
  SessionRig rig{o};
  const std::string image = rig.Image(4000, 1);
  const std::vector<uint8_t> checked = GetFile(image);
  rig.seen.onLog = [&](const std::string& line) {
    if (line == kLogWriting) PutFile(image, Pattern(checked.size(), 2));
  };
  ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
  const TSession::TRun run = rig.session.RunUpdate(TImage(image), nullptr);
  EXPECT_TRUE(run.result.Ok()) << run.result.Text();
  EXPECT_EQ(Slice(rig.sim.Memory(0), kRegion0, checked.size()), checked);
  EXPECT_NE(GetFile(image), checked);  // it was rewritten indeed
  EXPECT_EQ(rig.seen.lines.back(), kLogUpdated);
}

// A service job asked for while the update owns the link is refused and changes nothing: the
// update still ends with the image in region 0 and the run request.
TEST(Session, NothingElseStartsWhileAnUpdateRuns) {
  SessionRig rig;
  const std::string image = rig.Image(30 * 128, 2);
  const std::string other = rig.Image(4 * 128, 3);
  ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
  std::vector<TResult> refusals;
  rig.seen.onPump = [&] {
    if (!rig.seen.Saw(TPhase::Read) || refusals.size() >= 3) return;
    refusals.push_back(rig.session.StartJob({TJobKind::Write, 0, 0, other}));
    refusals.push_back(rig.session.CheckProtection());
    refusals.push_back(rig.session.Connect(rig.sim.PortPath()));
  };
  const TSession::TRun run = rig.session.RunUpdate(image, nullptr);
  EXPECT_TRUE(run.result.Ok()) << run.result.Text();
  ASSERT_EQ(refusals.size(), 3u);
  for (const TResult& r : refusals) {
    EXPECT_EQ(r.reason, TReason::Refused);
    EXPECT_NE(r.Text().find("an update is running"), std::string::npos) << r.Text();
  }
  EXPECT_TRUE(rig.Holds(image));
  EXPECT_EQ(rig.sim.Frames().back(), "0003F000410000");
}

// "Update Device" while a single job writes is refused; the job runs to its end.
TEST(Session, AHandshakeIsRefusedWhileASingleJobRuns) {
  SessionRig rig;
  const std::string file = rig.Image(40 * 128, 4);
  ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
  ASSERT_TRUE(rig.session.StartJob({TJobKind::Write, 1, 0, file}).Ok());
  const TResult again = rig.session.Connect(rig.sim.PortPath());
  EXPECT_EQ(again.reason, TReason::Refused);
  EXPECT_EQ(rig.session.StartLink(rig.sim.PortPath()).reason, TReason::Refused);
  EXPECT_EQ(rig.session.CloseLink().reason, TReason::Refused);
  const TResult end = rig.session.FollowJob();
  EXPECT_TRUE(end.Ok()) << end.Text();
  EXPECT_EQ(end.blocks, 40);
  EXPECT_TRUE(rig.Holds(file, 1, 0));
  EXPECT_FALSE(rig.session.Busy());
}

// A job that gives up says so, with where, once; a job that ran to its end says nothing.
TEST(Session, ASingleJobThatGivesUpLogsOneLineWithTheAddress) {
  SimOptions o = Boot();
  o.dropDataEvery = 1;
  SessionRig rig(o);
  ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
  ASSERT_TRUE(rig.session.StartJob({TJobKind::Read, 1, 1, rig.dir / "r.bin"}).Ok());
  rig.seen.lines.clear();
  while (rig.session.PollJob()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const TResult& r = rig.session.LastJob();
  EXPECT_EQ(r.reason, TReason::BlockGivenUp);
  EXPECT_EQ(r.address, 0x10000u);
  EXPECT_EQ(r.tries, kMaxSilentWaits);  // nothing at all came back
  EXPECT_TRUE(r.silent);
  ASSERT_EQ(rig.seen.lines.size(), 1u);
  EXPECT_NE(rig.seen.lines[0].find("0x10000"), std::string::npos) << rig.seen.lines[0];
  EXPECT_NE(rig.seen.lines[0].find("incomplete"), std::string::npos) << rig.seen.lines[0];
  EXPECT_FALSE(rig.session.PollJob());  // seen once
  EXPECT_EQ(rig.seen.lines.size(), 1u);
}

// The reasons of a failed run are the ones that happened, not guesses from the outcome.
TEST(Session, AFailedRunKeepsItsReason) {
  struct Case {
    const char* what;
    std::function<void(SimOptions&)> set;
    TReason reason;
  };
  const int imageBlocks = 20;
  const Case cases[] = {
      // Judged 150 ms after its start, a read whose reply is lost is still under way.
      {"protection read unanswered", [](SimOptions& o) { o.dropDataEvery = 1; },
       TReason::ProtectionNoAnswer},
      {"protected", [](SimOptions& o) { o.protectWord = 0x12345678; }, TReason::Protected},
      // Erased flash: the word read is the one that also marks a read as under way.
      {"erased protection word", [](SimOptions& o) { o.protectWord = 0xFFFFFFFF; },
       TReason::Protected},
      {"unplugged during the read-back",
       [&](SimOptions& o) { o.unplugAfterBlocks = imageBlocks + 5; }, TReason::PortGone},
      {"unplugged during the write", [](SimOptions& o) { o.unplugAfterBlocks = 5; },
       TReason::PortGone},
  };
  for (const Case& c : cases) {
    SimOptions o = Boot();
    c.set(o);
    SessionRig rig(o);
    const std::string image = rig.Image(imageBlocks * 128, 5);
    ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok()) << c.what;
    int asked = 0;
    const TSession::TRun run = rig.session.RunUpdate(image, [&](const TResult&) {
      ++asked;
      return false;
    });
    EXPECT_EQ(run.result.reason, c.reason) << c.what << ": " << run.result.Text();
    EXPECT_NE(rig.seen.lines.back(), kLogUpdated) << c.what;
    EXPECT_TRUE(rig.NoReadBackLeft()) << c.what;
    if (c.reason == TReason::PortGone) {
      EXPECT_TRUE(run.result.jobAt) << c.what;
      EXPECT_EQ(asked, 1) << c.what;
      EXPECT_FALSE(rig.session.LinkUp()) << c.what;  // closed after the No
    } else {
      EXPECT_EQ(asked, 0) << c.what;  // a failed check asks nothing; the link stays up
      EXPECT_TRUE(rig.session.LinkUp()) << c.what;
    }
  }
  TResult noAnswer = TResult::Fail(TReason::ProtectionNoAnswer);
  EXPECT_NE(noAnswer.Text().find("did not answer"), std::string::npos);
}

TEST(Session, RetryKeepsTheLinkUpForTheNextRun) {
  SessionRig rig;
  ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
  const TSession::TRun missing =
      rig.session.RunUpdate(rig.dir / "gone.sim", [](const TResult&) { return true; });
  EXPECT_EQ(missing.result.reason, TReason::ImageUnusable);
  EXPECT_TRUE(missing.retry);
  ASSERT_TRUE(rig.session.LinkUp());
  const std::string image = rig.Image(500, 6);
  EXPECT_TRUE(rig.session.RunUpdate(image, nullptr).result.Ok());
  EXPECT_TRUE(rig.Holds(image));
}

// The worker's own open failed: the reason is the one its open met, not a second try.
TEST(Session, ALinkWhosePortDidNotOpenSaysWhy) {
  SessionRig rig;
  TComm holder;
  holder.DeviceName = rig.sim.PortPath();
  holder.Open();
  const TResult r = rig.session.StartLink(rig.sim.PortPath());
  EXPECT_EQ(r.reason, TReason::LinkNotOpen);
  EXPECT_NE(r.system.find("busy"), std::string::npos) << r.system;
  TJobRequest erase;
  erase.kind = TJobKind::Erase;
  erase.target = kEraseTarget;
  EXPECT_EQ(rig.session.StartJob(erase).reason, TReason::LinkNotOpen);
}

TEST(Session, QuittingDuringAJobAbortsItAndReleasesThePort) {
  SessionRig rig;
  const std::string image = rig.Image(0x1C000, 7);
  ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
  rig.seen.onPump = [&] {
    if (rig.seen.Saw(TPhase::Read) && rig.sim.BlocksServed() > 900) rig.seen.quit = true;
  };
  const TSession::TRun run = rig.session.RunUpdate(image, nullptr);
  EXPECT_EQ(run.result.reason, TReason::Cancelled);
  EXPECT_FALSE(rig.session.LinkUp());
  EXPECT_TRUE(rig.NoReadBackLeft());
  TComm again;  // the port is free again
  again.DeviceName = rig.sim.PortPath();
  EXPECT_NO_THROW(again.Open());
}

// Every kind of single job in the job table runs through the session to its end on the device,
// sends its own wire command, and is refused on a target it does not take: a kind added to the
// table without its step in the worker, its start in the session or its command in the device
// fails here.
TEST(Session, EveryJobKindOfTheTableRunsToItsEnd) {
  for (const TJobKindRow& row : kJobKinds) {
    SessionRig rig;
    ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok()) << row.name;
    TJobRequest job;
    job.kind = row.kind;
    job.target = row.takesRegion ? 1 : kEraseTarget;
    job.region = 1;
    job.file = rig.dir / "job.bin";
    if (row.file == TJobFile::Reads) PutFile(job.file, Pattern(300, 7));
    rig.sim.ClearFrames();
    ASSERT_TRUE(rig.session.StartJob(job).Ok()) << row.name;
    const TResult end = rig.session.FollowJob();
    EXPECT_TRUE(end.Ok()) << row.name << ": " << end.Text();
    EXPECT_EQ(end.job, row.kind) << row.name;
    const std::vector<std::string> frames = rig.sim.Frames();
    ASSERT_FALSE(frames.empty()) << row.name;
    char cmd[3];
    std::snprintf(cmd, sizeof cmd, "%02X", row.cmd);
    EXPECT_EQ(frames.front().substr(8, 2), cmd) << row.name;
    if (row.file == TJobFile::Creates) {
      EXPECT_EQ(GetFile(job.file).size(), FindRegion(1, 1)->Bytes());
    }
    if (row.file == TJobFile::Reads) {
      EXPECT_EQ(Slice(rig.sim.Memory(1), FindRegion(1, 1)->first, 300), Pattern(300, 7));
    }

    TJobRequest wrong = job;
    wrong.target = 0;
    wrong.region = static_cast<int>(FindTarget(0)->regions.size());
    EXPECT_EQ(rig.session.StartJob(wrong).reason, TReason::NoSuchRegion) << row.name;
  }
}

// The erase has no progress window to follow it: once it has ended the link is free again.
TEST(Session, AJobNobodyFollowedDoesNotHoldTheLinkAfterItsEnd) {
  SessionRig rig;
  ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
  TJobRequest erase;
  erase.kind = TJobKind::Erase;
  erase.target = kEraseTarget;
  ASSERT_TRUE(rig.session.StartJob(erase).Ok());
  EXPECT_EQ(rig.session.StartJob(erase).reason, TReason::Refused);
  ASSERT_TRUE(WaitUntil([&] { return rig.session.View().job == TJobCode::jobIdle; }));
  EXPECT_TRUE(rig.session.CheckProtection().Ok());
  ASSERT_EQ(rig.seen.ends.size(), 2u);  // the link's start, then the erase
  EXPECT_EQ(rig.seen.ends.back().first, TActivity::Job);
  EXPECT_TRUE(rig.seen.ends.back().second.Ok());
}

// The progress window's Cancel: the worker goes idle by a plain store of its job code. The end
// is a cancel, said by no line, and the job's file is closed holding whole blocks.
TEST(Session, ACancelledReadEndsAsCancelledWithItsFileClosed) {
  SessionRig rig;
  rig.sim.SetMemory(1, 0, Pattern(0x10000, 8));
  ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
  const std::string file = rig.dir / "part.bin";
  ASSERT_TRUE(rig.session.StartJob({TJobKind::Read, 1, 0, file}).Ok());
  ASSERT_TRUE(WaitUntil([&] { return rig.session.View().blocks >= 3; }));
  rig.session.CancelJob();
  rig.seen.lines.clear();
  ASSERT_TRUE(WaitUntil([&] { return !rig.session.PollJob(); }));
  EXPECT_EQ(rig.session.LastJob().reason, TReason::Cancelled);
  EXPECT_TRUE(rig.seen.lines.empty());
  EXPECT_FALSE(rig.session.View().fileOpen);
  const std::vector<uint8_t> got = GetFile(file);
  EXPECT_EQ(got.size() % 128, 0u);
  EXPECT_EQ(got, Slice(Pattern(0x10000, 8), 0, got.size()));
}

// The read-back file is deleted by the comparison: a failed read-back's reason names no file.
TEST(Session, AFailedReadBackNamesNoRemovedFile) {
  SimOptions o = Boot();
  o.unplugAfterBlocks = 1 + 8 + 3;  // the protection read, the write, 3 blocks read back
  SessionRig rig(o);
  const std::string image = rig.Image(8 * 128, 6);
  ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
  const TSession::TRun run = rig.session.RunUpdate(image, nullptr);
  ASSERT_FALSE(run.result.Ok());
  const std::string text = run.result.Text();
  EXPECT_EQ(text.find(".b79"), std::string::npos) << text;
  EXPECT_EQ(text.find("incomplete"), std::string::npos) << text;
  EXPECT_NE(text.find("read-back"), std::string::npos) << text;
  EXPECT_TRUE(rig.NoReadBackLeft());
}

// A verify over an image that ends erased: a reply after its wait shifted into that stretch
// would pass a last block that differs for equal.
TEST(Session, AVerifyDoesNotPassADifferingBlockBehindALateReply) {
  for (int latencyMs : {0, 100}) {
    SimOptions o = Boot();
    o.replyLatencyMs = latencyMs;
    o.lateDataEvery = 2 + 10;  // the protection read, then block 10 of 16
    SessionRig rig(o);
    std::vector<uint8_t> image = Pattern(16 * 128, 9);
    std::fill(image.begin() + 8 * 128, image.end(), 0xFF);
    const std::string path = rig.dir / "tail.sim";
    PutFile(path, image);
    std::vector<uint8_t> held = image;
    std::fill(held.end() - 128, held.end(), 0x5A);  // the last block is not what the image says
    rig.sim.SetMemory(0, kRegion0, held);
    ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
    const TResult r = rig.session.Verify(path);
    EXPECT_EQ(r.reason, TReason::CompareFailed) << latencyMs << " ms: " << r.Text();
    EXPECT_EQ(r.offset, 15 * 128) << latencyMs << " ms";
    EXPECT_GT(rig.sim.FaultsInjected(), 0);
    EXPECT_TRUE(rig.NoReadBackLeft());
  }
}

// A link whose port never opened reads no protection word: the check is not passed on the
// word the worker was born with.
TEST(Session, AProtectionReadThatDidNotRunIsNotJudged) {
  SessionRig rig;
  const std::string image = rig.Image(1000, 5);
  const TResult link = rig.session.StartLink(rig.dir / "no-such-port");
  ASSERT_EQ(link.reason, TReason::LinkNotOpen);
  const TSession::TRun run = rig.session.RunUpdate(image, nullptr);
  EXPECT_EQ(run.result.reason, TReason::LinkNotOpen) << run.result.Text();
  ASSERT_GE(rig.seen.lines.size(), 2u);
  EXPECT_EQ(rig.seen.lines[rig.seen.lines.size() - 2], kLogProtection);
  EXPECT_EQ(rig.seen.lines.back(), kLogProtectionBad);
  EXPECT_EQ(rig.session.CheckProtection().reason, TReason::LinkNotOpen);
}

// Each wait that heard nothing reaches the observer once, with its block and its count.
TEST(Session, SilentWaitsAreToldOneByOne) {
  SimOptions o = Boot();
  o.silentAfterBlocks = 2;
  SessionRig rig(o);
  struct Notes : Recorder {
    std::vector<TSilentNote> notes;
    void SilentWait(const TSilentNote& n) override { notes.push_back(n); }
  };
  Notes seen;
  TSession session(seen);
  ASSERT_TRUE(session.StartLink(rig.sim.PortPath()).Ok());
  ASSERT_TRUE(session.StartJob({TJobKind::Read, 1, 0, rig.dir / "r.bin"}).Ok());
  const TResult r = session.FollowJob();
  EXPECT_EQ(r.reason, TReason::BlockGivenUp);
  EXPECT_TRUE(r.silent);
  ASSERT_EQ(seen.notes.size(), static_cast<size_t>(kMaxSilentWaits));
  for (int i = 0; i < kMaxSilentWaits; ++i) {
    EXPECT_EQ(seen.notes[i].address, 2u * 128);
    EXPECT_EQ(seen.notes[i].tryNo, i + 1);
    EXPECT_EQ(seen.notes[i].ofTries, kMaxSilentWaits);
    EXPECT_EQ(seen.notes[i].waitMs, kReplyGatherMs);
  }
}

// A device server that confirms the port settings late (inside the port's own allowance) is
// waited for: the link comes up, not "could not open the port".
TEST(Session, ALinkWhoseNetworkPortOpensSlowlyIsWaitedFor) {
  SimDevice sim(Boot());
  sim.Start();
  qxtest::RfcScript script;
  script.device = sim.SlavePath();
  script.confirmAfterMs = 1500;
  qxtest::RfcServer server(script);
  Recorder seen;
  TSession session(seen);
  const TResult r = session.StartLink(server.Url());
  EXPECT_TRUE(r.Ok()) << r.Text();
  EXPECT_TRUE(session.PortOpen());
  EXPECT_TRUE(session.CheckProtection().Ok());
}

// Whoever may write the image's folder swaps the read-back file's name for a file of their own
// while the read runs (a copy of the image, or something else; put there as a file or as a
// link): the verdict is still the device's, and their file under the name is left as it is.
TEST(Session, AReadBackFileSwappedDuringTheReadChangesNoVerdict) {
  for (bool holds : {false, true})
    for (bool asLink : {false, true}) {
      SCOPED_TRACE(std::string(holds ? "holds the image" : "does not hold it") +
                   (asLink ? ", a link" : ", a file"));
      SessionRig rig;
      const std::string image = rig.Image(40 * 128, 5);
      if (holds) rig.sim.SetMemory(0, kRegion0, GetFile(image));
      // What would turn the verdict: the image for a device that lacks it, else other bytes.
      const std::string planted = rig.dir / "planted.bin";
      PutFile(planted, holds ? Pattern(40 * 128, 6) : GetFile(image));
      std::string swapped;
      rig.seen.onPump = [&] {
        if (!swapped.empty() || !rig.seen.Saw(TPhase::Read)) return;
        for (const auto& e : std::filesystem::directory_iterator(rig.dir.path())) {
          if (e.path().extension() != ".b79") continue;
          const std::filesystem::path racer = rig.dir / "racer.tmp";
          if (asLink)
            std::filesystem::create_symlink(planted, racer);
          else
            std::filesystem::copy_file(planted, racer);
          std::filesystem::rename(racer, e.path());
          swapped = e.path().string();
          return;
        }
      };
      ASSERT_TRUE(rig.session.StartLink(rig.sim.PortPath()).Ok());
      const TResult r = rig.session.Verify(image);
      ASSERT_FALSE(swapped.empty()) << "the read ended before the racer saw its file";
      if (holds) {
        EXPECT_TRUE(r.Ok()) << r.Text();
      } else {
        EXPECT_EQ(r.reason, TReason::CompareFailed) << r.Text();
      }
      // Theirs stays where they put it, and what it leads to keeps its bytes.
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(swapped, ec)));
      EXPECT_EQ(std::filesystem::is_symlink(swapped, ec), asLink);
      EXPECT_EQ(GetFile(swapped), GetFile(planted));
      EXPECT_EQ(GetFile(planted), holds ? Pattern(40 * 128, 6) : GetFile(image));
    }
}

// The device of a run is known by its serial number where both identities give one, else by its
// USB place with the same vendor:product; nothing is the same as an unknown identity.
TEST(DeviceIdentity, SameDeviceByItsSerialElseByPlaceAndIds) {
  const TUsbIdentity a{"1d50", "6018", "A1", "1-4", "", ""};
  struct Case {
    const char* name;
    TUsbIdentity now;
    bool same;
  };
  for (const Case& c : {
           Case{"same serial, other place", {"1d50", "6018", "A1", "1-7", "", ""}, true},
           Case{"other serial, same place", {"1d50", "6018", "B2", "1-4", "", ""}, false},
           Case{"no serial, same place and ids", {"1d50", "6018", "", "1-4", "", ""}, true},
           Case{"no serial, same place, other product", {"1d50", "6019", "", "1-4", "", ""}, false},
           Case{"no serial, other place", {"1d50", "6018", "", "1-5", "", ""}, false},
           Case{"no identity", {}, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameUsbDevice(c.now, a), c.same);
  }
  EXPECT_EQ(DeviceWords(a), "serial A1");
  EXPECT_EQ(DeviceWords({"1d50", "6018", "", "1-4", "", ""}), "usb 1d50:6018 at 1-4");
}

// What was opened decides, not what its name says: the name's sysfs entry still says the run's
// device (A1) while the descriptor the open gave is another device (B2), as when the name
// changes hands between the look and the open.
TEST(DeviceIdentity, TheOpenedDescriptorDecidesNotItsName) {
  TempDir dir;
  const std::filesystem::path dev = dir / "dev", sys = dir / "sys";
  std::filesystem::create_directories(dev);
  PtyPair pty;
  std::filesystem::create_symlink(pty.SlavePath(), dev / "ttyACM0");
  qxtest::FakeUsbPort(sys, "ttyACM0", "A1", "1-4");
  plat::SetPortRoots({dev.string(), sys.string()});
  TComm comm;
  comm.DeviceName = DevicePath((dev / "ttyACM0").string());
  comm.Open();
  const std::string node = comm.OpenedNode();
  ASSERT_FALSE(node.empty());
  const TUsbIdentity a{"1d50", "6018", "A1", "1-4", "", ""};
  const std::string entry = (dev / "ttyACM0").string();
  // No entry for the descriptor: the name is all there is.
  EXPECT_EQ(HoldsOpened(comm, entry, a), THolds::Device);
  // The descriptor's own entry names B2 at another place.
  qxtest::FakeUsbPort(sys, "ttyB", "B2", "1-5");
  std::filesystem::create_directories(sys / "dev" / "char" / node);
  std::filesystem::create_symlink(
      std::filesystem::read_symlink(sys / "class" / "tty" / "ttyB" / "device"),
      sys / "dev" / "char" / node / "device");
  EXPECT_EQ(UsbIdentityOfNode(node).serial, "B2");
  EXPECT_EQ(Holds(entry, a), THolds::Device);  // what the name says
  TUsbIdentity other;
  EXPECT_EQ(HoldsOpened(comm, entry, a, &other), THolds::Other);
  EXPECT_EQ(other.serial, "B2");
  comm.Close();
  plat::SetPortRoots({});
}
