// qxflash report over a generated record: wall time and peak RSS of the child, min/median/max
// of a few runs. The record is written once into a temporary folder, lines as the record
// writer makes them (two images, a share of failures, every phase timed).
//
//   report_bench [--lines N] [--devices N] [--repeats N] [--qxflash PATH] [--keep FILE]
//                [--by WHAT] [--html FILE]
//
// --qxflash runs another build's qxflash over the same record (the figures before a change);
// --keep writes the record to FILE and leaves it there (to compare two builds' output); --by and
// --html are given to the report as they are (--by day: a group a day, ten days).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
// Times a child process and takes its peak memory from the kernel, once per repeat, over one
// synthetic record. main has Write produce the whole record first, then collects a TFigure from
// each RunOnce, and show reduces one field of those figures at a time. A child that fails ends the
// bench inside RunOnce, so the printed table covers successful runs only.
struct TFigure {
  double seconds;
  long rssKb;
};

TFigure RunOnce(const std::string& qxflash, const std::string& record,
                const std::vector<std::string>& extra) {
  std::vector<std::string> args{qxflash, "report", record};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execv(qxflash.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage use{};
  ::wait4(pid, &status, 0, &use);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "report_bench: %s report ended with status %d\n", qxflash.c_str(), status);
    std::exit(2);
  }
  return {s, use.ru_maxrss};
}

void Write(const std::string& path, long lines, long devices) {
  std::ofstream out(path);
  const std::string sha[2] = {std::string(64, 'a'), std::string(64, 'b')};
  char line[2048];
  for (long i = 0; i < lines; ++i) {
    const int image = i % 10 == 9;
    const bool failed = i % 23 == 0;
    const long device = (i * 7919) % devices;
    const int s = 40 + static_cast<int>(i % 17), ms = static_cast<int>((i * 37) % 1000);
    std::snprintf(
        line, sizeof line,
        "{\"time\":\"2026-12-%02ldT%02ld:%02ld:%02ld.%03ldZ\",\"host\":\"line-3\",\"tool\":"
        "\"qxflash\",\"schema\":2,\"version\":\"1.006\",\"revision\":\"e696f70\",\"command\":"
        "\"watch\",\"station\":\"L%ld\",\"tags\":{\"order\":\"PO-4711\"},\"port\":\"ttyACM%ld\","
        "\"usb\":{\"vendor\":\"1d50\",\"product\":\"6018\",\"serial\":\"QX%08ld\",\"location\":"
        "\"1-1.%ld\"},\"image\":{\"path\":\"/srv/line/fw-%c.sim\",\"size\":229376,\"sha256\":"
        "\"%s\"},\"firmware_before\":\"2.10\",\"bootloader\":\"1.07\",\"firmware_after\":\"2.11\","
        "\"left_running\":true,\"result\":\"%s\",\"reason\":%s,\"exit\":%d,\"seconds\":%d.%03d,"
        "\"phases\":{\"handshake\":1.%03d,\"protection\":0.2,\"write\":%d.5,\"read_back\":%d.25,"
        "\"compare\":0.001,\"run_request\":1.2,\"run_check\":0.4,\"close\":1.5},\"bytes\":{"
        "\"written\":229376,\"read\":229376},\"read_back_sha256\":\"%s\",\"retried_blocks\":0,"
        "\"warnings\":[]}\n",
        1 + i / 100000 % 28, i / 3600 % 24, i / 60 % 60, i % 60, i % 1000, 1 + i % 4, i % 8, device,
        i % 8, image ? 'b' : 'a', sha[image].c_str(), failed ? "failed" : "ok",
        failed ? "{\"kind\":\"CompareFailed\",\"text\":\"the read-back differs at 0x8400\"}"
               : "null",
        failed ? 6 : 0, s, ms, ms, s / 2, s / 3, sha[image].c_str());
    out << line;
  }
}
}  // namespace

int main(int argc, char** argv) {
  long lines = 1000000, devices = 100000;
  int repeats = 3;
  std::string qxflash = QXFLASH_PATH, keep;
  std::vector<std::string> extra;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--lines")
      lines = std::atol(argv[i + 1]);
    else if (a == "--devices")
      devices = std::atol(argv[i + 1]);
    else if (a == "--repeats")
      repeats = std::atoi(argv[i + 1]);
    else if (a == "--qxflash")
      qxflash = argv[i + 1];
    else if (a == "--keep")
      keep = argv[i + 1];
    else if (a == "--by" || a == "--html")
      extra.insert(extra.end(), {a, argv[i + 1]});
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("report_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string record = keep.empty() ? (dir / "record.jsonl").string() : keep;
  Write(record, lines, std::max(devices, 1L));
  const auto bytes = std::filesystem::file_size(record);
  std::vector<TFigure> runs;
  for (int r = 0; r < repeats; ++r) runs.push_back(RunOnce(qxflash, record, extra));
  std::filesystem::remove_all(dir);
  auto show = [&](const char* what, auto get, const char* unit) {
    std::vector<double> v;
    for (const TFigure& f : runs) v.push_back(get(f));
    std::sort(v.begin(), v.end());
    std::printf("  %-8s min %8.2f  median %8.2f  max %8.2f %s\n", what, v.front(), v[v.size() / 2],
                v.back(), unit);
  };
  std::string given;
  for (const std::string& a : extra) given += " " + a;
  std::printf("report%s over %ld lines (%.0f MB), %ld devices, 2 images, 4 stations, %d runs: %s\n",
              given.c_str(), lines, static_cast<double>(bytes) / 1e6, devices, repeats,
              qxflash.c_str());
  show(
      "wall", [](const TFigure& f) { return f.seconds; }, "s");
  show(
      "peak RSS", [](const TFigure& f) { return static_cast<double>(f.rssKb) / 1024; }, "MiB");
  return 0;
}
