// The fault matrix: one table of faults of the device, the port and the image, each run through
// qxflash and (a subset) through the window, and the invariants every run must keep, checked in
// one place (Scene::ExpectInvariants).
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LogLines.h"
#include "SimDevice.h"
#include "serial/CommInt.h"

namespace faults {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRegion0First = 0x8000;  // region 0 of target 0: where the image goes
constexpr uint32_t kRegion0Bytes = 0x1C000;
constexpr size_t kImageBytes = 3000;  // 24 blocks, the last one partly filled
constexpr int kImageBlocks = static_cast<int>((kImageBytes + 127) / 128);
constexpr int kBlocksIntoPhase = 8;  // a fault "during" the write or the read-back comes this late
// Blocks the device has served by then: the protection read, and for the read-back the write.
constexpr int kMidWrite = 1 + kBlocksIntoPhase;
constexpr int kMidReadBack = 1 + kImageBlocks + kBlocksIntoPhase;
constexpr int kSilentWaitsBeforeGivingUp = 3;  // the link's bound, restated: qxflash shows each

// Last log lines of the window.
inline const std::string kSucces = kLogUpdated;
inline const std::string kAfterRead = kLogCompareFailed;
inline const std::string kNotFound = kLogFileNotFound;
inline const std::string kNotInBoot = kLogNotInBoot;
inline const std::string kPortError = kLogPortNotOpened;
inline const std::string kProblem = kLogProtectionBad;
inline const std::string kReading = kLogReading;

// Exit statuses of qxflash.
constexpr int kExitOk = 0, kExitImage = 2, kExitPort = 3, kExitNotInBoot = 4, kExitProtected = 5,
              kExitVerify = 6, kExitInterrupted = 130;

// Not a hex digit, so a data reply it precedes still decodes; an acknowledgement or a handshake
// line it precedes does not.
inline const std::string kGarbage("\xFF\x00~", 3);

// ErasedTail: the image ends in erased bytes (0xFF) from kErasedFromBlock on, so a read-back
// shifted by one block inside that stretch would compare equal.
enum class Image { Good, Missing, Empty, Oversize, NoReadPermission, Fifo, Folder, ErasedTail };
constexpr size_t kErasedFromBlock = 12;
enum class Act {
  None,
  HoldPort,         // another program has the port open
  StopMidReadBack,  // Ctrl-C to qxflash, the window closed
};

struct Case {
  std::string name;
  SimOptions sim;
  Image image;
  Act act;
  int exitStatus;          // qxflash
  std::string windowLast;  // the window's last log line; empty: not run through the window
  int boundS;              // the run (press or start to the end) ends within this
  int silentWaits = -1;    // qxflash's "no answer for" lines; -1: not counted
  bool longRun = false;    // tens of seconds of waits: the main suite only (see LongRunsSkipped)
};

// The sanitizer runs set QX_SKIP_LONG: the cases that only wait long add nothing there.
inline bool LongRunsSkipped() { return std::getenv("QX_SKIP_LONG") != nullptr; }

// Dropped acknowledgements cost 11 s of silence each and show nothing the window adds: qxflash
// only. So do the dropped data replies and the occasional garbage, whose paths through the worker
// the corrupted replies already take in the window.
template <class Set>
SimOptions Sim(Set set) {
  SimOptions o;
  set(o);
  return o;
}

// Data replies of an update: 1 for the protection word, then the read-back's blocks.
constexpr int kReadBackReply(int block) { return 2 + block; }
constexpr int kLateDataBlock = 16;  // inside the erased stretch of ErasedTail, before its end

inline std::vector<Case> AllCases() {
  using I = Image;
  using A = Act;
  using O = SimOptions;
  const O plain;
  return {
      {"Clean", plain, I::Good, A::None, kExitOk, kSucces, 30},
      {"DroppedAcknowledgements", Sim([](O& o) { o.dropAckEvery = 10; }), I::Good, A::None, kExitOk,
       "", 60, -1, true},
      {"CorruptedDataReplies", Sim([](O& o) { o.corruptChecksumEvery = 10; }), I::Good, A::None,
       kExitOk, kSucces, 30},
      {"DroppedDataReplies", Sim([](O& o) { o.dropDataEvery = 10; }), I::Good, A::None, kExitOk, "",
       30},
      {"RepliesInPieces", Sim([](O& o) {
         o.splitPieces = 4;
         o.splitGapMs = 2;
       }),
       I::Good, A::None, kExitOk, kSucces, 30},
      {"GarbageBeforeEveryReply", Sim([](O& o) { o.garbageBefore = kGarbage; }), I::Good, A::None,
       kExitNotInBoot, kNotInBoot, 15},
      {"GarbageBeforeEveryThirdReply", Sim([](O& o) {
         o.garbageBefore = kGarbage;
         o.garbageEvery = 3;
       }),
       I::Good, A::None, kExitOk, "", 30},
      // The device gone is a port failure, whichever job it cut short.
      {"UnplugDuringWrite", Sim([](O& o) { o.unplugAfterBlocks = kMidWrite; }), I::Good, A::None,
       kExitPort, kAfterRead, 30},
      {"UnplugDuringReadBack", Sim([](O& o) { o.unplugAfterBlocks = kMidReadBack; }), I::Good,
       A::None, kExitPort, kAfterRead, 30},
      // Judged 150 ms after its start, a protection read whose reply is lost is still under way.
      {"ProtectionReplyDropped", Sim([](O& o) { o.dropDataEvery = 1; }), I::Good, A::None,
       kExitProtected, kProblem, 20},
      {"SilentDevice", Sim([](O& o) { o.silent = true; }), I::Good, A::None, kExitNotInBoot,
       kNotInBoot, 15},
      {"ProtectedDevice", Sim([](O& o) { o.protectWord = 0x12345678; }), I::Good, A::None,
       kExitProtected, kProblem, 20},
      {"BootloaderAtWrongBaudRate", Sim([](O& o) { o.bootBaud = 57600; }), I::Good, A::None,
       kExitNotInBoot, kNotInBoot, 15},
      {"PortHeldByAnotherProgram", plain, I::Good, A::HoldPort, kExitPort, kPortError, 15},
      {"ImageMissing", plain, I::Missing, A::None, kExitImage, kNotFound, 20},
      {"ImageEmpty", plain, I::Empty, A::None, kExitImage, kAfterRead, 20},
      {"ImageLargerThanRegion0", plain, I::Oversize, A::None, kExitImage, kAfterRead, 20},
      {"ImageWithoutReadPermission", plain, I::NoReadPermission, A::None, kExitImage, kAfterRead,
       20},
      {"ImageIsAFifo", plain, I::Fifo, A::None, kExitImage, kNotFound, 20},
      {"ImageIsAFolder", plain, I::Folder, A::None, kExitImage, kNotFound, 20},
      // A read-back reply is taken the moment it is whole: the device's own pace keeps the
      // read-back long enough for the window's look between its passes to see it under way.
      {"StoppedDuringReadBack", Sim([](O& o) { o.replyLatencyMs = 15; }), I::Good,
       A::StopMidReadBack, kExitInterrupted, kReading, 30},
      // A reply after its wait carries no address: it must never be taken for a later block's.
      {"LateDataReply", Sim([](O& o) { o.lateDataEvery = kReadBackReply(kLateDataBlock); }),
       I::Good, A::None, kExitOk, kSucces, 30},
      {"LateDataReplyWithLatency", Sim([](O& o) {
         o.lateDataEvery = kReadBackReply(kLateDataBlock);
         o.replyLatencyMs = 100;
       }),
       I::Good, A::None, kExitOk, "", 40},
      {"LateAcknowledgement", Sim([](O& o) {
         o.lateAckEvery = kImageBlocks - 2;
         o.lateMs = 11300;
       }),
       I::Good, A::None, kExitOk, "", 50, -1, true},
      // The last block acknowledged but not stored; a late reply in the read-back before it
      // would shift the erased stretch over it and pass it as equal.
      {"LastBlockNotStoredAndALateReadBackReply", Sim([](O& o) {
         o.forgetWriteEvery = kImageBlocks;
         o.lateDataEvery = kReadBackReply(kLateDataBlock);
       }),
       I::ErasedTail, A::None, kExitVerify, kAfterRead, 30},
      // Still plugged, silent from the middle of the write: given up after a few silent waits,
      // the read-back included, each one shown.
      {"DeviceHangsMidWrite", Sim([](O& o) { o.silentAfterBlocks = kMidWrite; }), I::Good, A::None,
       kExitVerify, "", 60, 2 * kSilentWaitsBeforeGivingUp, true},
  };
}

inline std::vector<Case> WindowCases() {
  std::vector<Case> all = AllCases(), some;
  std::copy_if(all.begin(), all.end(), std::back_inserter(some),
               [](const Case& c) { return !c.windowLast.empty(); });
  return some;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 29 + (i >> 7));
  return v;
}

// Root opens a file without read permission all the same. For the unreadable image the thread
// that opens it gives up that privilege for a while (the window's thread), or for good (a thread
// that only starts qxflash, whose exec would otherwise hand it back).
class WithoutReadOverride {
 public:
  explicit WithoutReadOverride(bool forPrograms) {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      less[cap / 32].effective &= ~(1u << (cap % 32));
      less[cap / 32].inheritable &= ~(1u << (cap % 32));
      // A program started by root gets back whatever the bounding set still holds.
      if (forPrograms && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && ::geteuid() == 0)
        keptForPrograms_ = true;
    }
    changed_ = ::syscall(SYS_capset, &header_, less) == 0;
  }
  ~WithoutReadOverride() {
    if (changed_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

  // True when path cannot be read here, nor by a program started from this thread.
  bool Unreadable(const std::string& path) const { return !keptForPrograms_ && !Readable(path); }

  static bool Readable(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool changed_ = false;
  bool keptForPrograms_ = false;
};

// How a run went, as the front end saw it.
struct RunRecord {
  std::string front;    // "qxflash" or "window"
  bool claimedSuccess;  // exit 0, or "Update made with succes" in the log
  bool crashed;         // ended by a signal
  double seconds;
};

// The device, the image's folder and the image of one case, and the checker.
class Scene {
 public:
  explicit Scene(const Case& c) : case_(c) {
    char tmpl[] = "/tmp/qxfaultsXXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
    dir_ = tmpl;
    image_ = dir_ / "board.sim";
    MakeImage();
    names_ = Names();

    device_ = std::make_unique<SimDevice>(c.sim);
    device_->Start();
    // An older firmware in region 0: a run that writes nothing cannot pass for one that did.
    device_->SetMemory(0, kRegion0First, Pattern(kRegion0Bytes, 0xA7));
    before_[0] = device_->Memory(0);
    before_[1] = device_->Memory(1);

    if (c.act == Act::HoldPort) {
      holder_.DeviceName = Port();
      holder_.Open();
    }
  }
  ~Scene() {
    holder_.Close();
    device_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  std::string Port() const { return device_->PortPath(); }
  std::string ImagePath() const { return image_.string(); }
  SimDevice& Device() { return *device_; }
  bool ReadBackUnderWay() const { return device_->BlocksServed() >= kMidReadBack; }

  // The invariants of every run, whatever the fault and the front end.
  void ExpectInvariants(const RunRecord& r) {
    SCOPED_TRACE(r.front + ", " + case_.name);
    // A fault that never struck proves nothing.
    const SimOptions& o = case_.sim;
    if (o.dropAckEvery || o.dropDataEvery || o.corruptChecksumEvery || !o.garbageBefore.empty() ||
        o.lateDataEvery || o.lateAckEvery || o.forgetWriteEvery) {
      EXPECT_GT(device_->FaultsInjected(), 0) << "the fault never struck";
    }
    if (o.unplugAfterBlocks >= 0) {
      EXPECT_GE(device_->BlocksServed(), o.unplugAfterBlocks);
    }
    const std::vector<uint8_t> mem0 = device_->Memory(0);

    // "Update made with succes" only when the device holds the image.
    if (r.claimedSuccess) {
      EXPECT_TRUE(bytes_.size() <= kRegion0Bytes &&
                  std::equal(bytes_.begin(), bytes_.end(), mem0.begin() + kRegion0First))
          << "success reported for a device that does not hold the image";
    }

    // Nothing written outside region 0 of target 0.
    EXPECT_EQ(device_->ForeignWrites(), 0);
    const auto regionEnd = kRegion0First + kRegion0Bytes;
    EXPECT_TRUE(std::equal(mem0.begin(), mem0.begin() + kRegion0First, before_[0].begin()) &&
                std::equal(mem0.begin() + regionEnd, mem0.end(), before_[0].begin() + regionEnd))
        << "target 0 changed outside region 0";
    EXPECT_TRUE(device_->Memory(1) == before_[1]) << "target 1 changed";

    EXPECT_LE(r.seconds, case_.boundS) << "the run took longer than its bound";
    EXPECT_FALSE(r.crashed);

    // No read-back file, nor anything else, left beside the image.
    EXPECT_EQ(Names(), names_);

    // The port released: a new open succeeds (an unplugged device has no port any more).
    holder_.Close();
    if (case_.sim.unplugAfterBlocks < 0) {
      TComm probe;
      probe.DeviceName = Port();
      EXPECT_NO_THROW(probe.Open()) << "the port is still held";
    }
  }

 private:
  void MakeImage() {
    auto write = [this](size_t n) {
      bytes_ = Pattern(n, 0x3C);
      std::ofstream(image_, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes_.data()),
                 static_cast<std::streamsize>(bytes_.size()));
    };
    switch (case_.image) {
      case Image::Good:
        write(kImageBytes);
        break;
      case Image::Missing:
        break;
      case Image::Empty:
        write(0);
        break;
      case Image::Oversize:
        write(kRegion0Bytes + 1);
        break;
      case Image::NoReadPermission:
        write(kImageBytes);
        fs::permissions(image_, fs::perms::none);
        break;
      case Image::Fifo:
        if (::mkfifo(image_.c_str(), 0600) != 0) throw std::runtime_error("cannot make a fifo");
        break;
      case Image::Folder:
        fs::create_directory(image_);
        break;
      case Image::ErasedTail:
        write(kImageBytes);
        std::fill(bytes_.begin() + kErasedFromBlock * 128, bytes_.end(), 0xFF);
        std::ofstream(image_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()),
                   static_cast<std::streamsize>(bytes_.size()));
        break;
    }
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  const Case& case_;
  fs::path dir_, image_;
  std::vector<uint8_t> bytes_;  // the image's content (empty for none)
  std::vector<std::string> names_;
  std::unique_ptr<SimDevice> device_;
  std::vector<uint8_t> before_[2];
  TComm holder_;  // the other program
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
}  // namespace faults
