// Drives the shipped programs from outside, as Windows itself would:
//   win_helper end-session FOLDER COMn
//     waits for a read-back file (*.b79) in FOLDER, then sends the window program's main window
//     WM_QUERYENDSESSION and WM_ENDSESSION(TRUE) as a logoff does; passed when the program ends
//     with the session's status, the read-back file is gone and COMn opens.
//   win_helper launch [--stdout null|invalid] [--check-record FILE] -- PROGRAM [ARGS...]
//     starts PROGRAM with that standard output handle (the others inherited), waits for it and
//     exits with its status; with --check-record, FILE must then hold at least one line, each a
//     JSON object.
// PROGRAM may be a Unix path (/a/b): it is run as Z:\a\b.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

namespace {
constexpr DWORD kReadBackWaitMs = 120000;  // a whole write of the image comes first, under Wine
constexpr DWORD kPollMs = 2;               // the read-back lasts seconds: found well inside it
constexpr DWORD kReplyWaitMs = 30000;      // the end runs the link's close, bounded by it
constexpr DWORD kExitWaitMs = 30000;
constexpr UINT kSessionEndStatus = 130;  // the window program's status after the session's end
constexpr wchar_t kMainTitle[] = L"QX40528 CAN Analyzer USB Firmware Update";
constexpr wchar_t kFormClass[] = L"QxUpdateForm";

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

int Fail(const char* what, DWORD error = 0) {
  std::printf("win_helper: %s", what);
  if (error) std::printf(" (error %lu)", static_cast<unsigned long>(error));
  std::printf("\n");
  return 1;
}

bool ReadBackIn(const std::wstring& folder, std::wstring* name = nullptr) {
  WIN32_FIND_DATAW found;
  const HANDLE h = FindFirstFileW((folder + L"\\*.b79").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  if (name) *name = found.cFileName;
  return true;
}

int EndSession(const std::wstring& folder, const std::wstring& port) {
  const HWND main = FindWindowW(kFormClass, kMainTitle);
  if (!main) return Fail("no main window of the window program");
  DWORD pid = 0;
  GetWindowThreadProcessId(main, &pid);
  const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (!process) return Fail("cannot open the window program's process", GetLastError());
  std::wstring readBack;
  for (DWORD waited = 0; !ReadBackIn(folder, &readBack); waited += kPollMs) {
    if (waited >= kReadBackWaitMs) return Fail("no read-back file appeared");
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return Fail("the program ended early");
    Sleep(kPollMs);
  }
  std::printf("win_helper: read-back file %s under way\n", Narrow(readBack).c_str());
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                           kReplyWaitMs, &answer))
    return Fail("WM_QUERYENDSESSION went unanswered", GetLastError());
  if (answer != TRUE) return Fail("the window refused the end of the session");
  // The program ends inside the handler: no answer comes back then.
  SendMessageTimeoutW(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, kReplyWaitMs,
                      &answer);
  if (WaitForSingleObject(process, kExitWaitMs) != WAIT_OBJECT_0)
    return Fail("the window program did not end after WM_ENDSESSION");
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  std::printf("win_helper: the window program ended with status %lu\n",
              static_cast<unsigned long>(status));
  if (status != kSessionEndStatus) return Fail("not the session's end status");
  if (ReadBackIn(folder, &readBack)) return Fail("the read-back file was left");
  const HANDLE com = CreateFileW((L"\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (com == INVALID_HANDLE_VALUE) return Fail("the port does not open again", GetLastError());
  CloseHandle(com);
  std::printf("win_helper: ended by the session, no read-back file, the port opens\n");
  return 0;
}

// A JSON value's syntax from at; at is left after it.
bool Value(const std::string& s, size_t& at);
void Blanks(const std::string& s, size_t& at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
}
bool String(const std::string& s, size_t& at) {
  if (at >= s.size() || s[at] != '"') return false;
  for (++at; at < s.size(); ++at) {
    if (s[at] == '\\') {
      ++at;
    } else if (s[at] == '"') {
      ++at;
      return true;
    } else if (static_cast<unsigned char>(s[at]) < 0x20) {
      return false;
    }
  }
  return false;
}
bool Sequence(const std::string& s, size_t& at, char close, bool keyed) {
  ++at;
  Blanks(s, at);
  if (at < s.size() && s[at] == close) return ++at, true;
  for (;;) {
    Blanks(s, at);
    if (keyed) {
      if (!String(s, at)) return false;
      Blanks(s, at);
      if (at >= s.size() || s[at++] != ':') return false;
      Blanks(s, at);
    }
    if (!Value(s, at)) return false;
    Blanks(s, at);
    if (at >= s.size()) return false;
    if (s[at] == close) return ++at, true;
    if (s[at++] != ',') return false;
  }
}
bool Value(const std::string& s, size_t& at) {
  if (at >= s.size()) return false;
  const char c = s[at];
  if (c == '{') return Sequence(s, at, '}', true);
  if (c == '[') return Sequence(s, at, ']', false);
  if (c == '"') return String(s, at);
  for (const char* word : {"true", "false", "null"})
    if (s.compare(at, std::strlen(word), word) == 0) return at += std::strlen(word), true;
  const size_t from = at;
  while (at < s.size() && std::strchr("+-.eE0123456789", s[at])) ++at;
  return at > from;
}

bool RecordParses(const std::wstring& file) {
  std::ifstream in(file.c_str(), std::ios::binary);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = 0;
    if (line.empty() || line[0] != '{' || !Value(line, at) || at != line.size()) {
      std::printf("win_helper: not a JSON object: %s\n", line.c_str());
      return false;
    }
    ++lines;
  }
  return lines > 0;
}

std::wstring WindowsPath(std::wstring p) {
  if (p.empty() || p[0] != L'/') return p;
  for (wchar_t& c : p)
    if (c == L'/') c = L'\\';
  return L"Z:" + p;
}

// As CommandLineToArgvW splits it again.
std::wstring Quoted(const std::wstring& a) {
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, L'\\');
  return q + L"\"";
}

int Launch(int argc, wchar_t** argv, int first) {
  std::wstring out = L"inherit", record;
  int i = first;
  for (; i < argc && std::wcscmp(argv[i], L"--") != 0; i += 2) {
    if (i + 1 >= argc) return Fail("an option without its value");
    if (std::wcscmp(argv[i], L"--stdout") == 0)
      out = argv[i + 1];
    else if (std::wcscmp(argv[i], L"--check-record") == 0)
      record = argv[i + 1];
    else
      return Fail("unknown option");
  }
  if (++i >= argc) return Fail("no program given");
  const std::wstring program = WindowsPath(argv[i]);
  std::wstring line = Quoted(program);
  for (int k = i + 1; k < argc; ++k) line += L" " + Quoted(argv[k]);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (out == L"null")
    si.hStdOutput = nullptr;
  else if (out == L"invalid")
    si.hStdOutput = INVALID_HANDLE_VALUE;
  else
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi))
    return Fail("cannot start the program", GetLastError());
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::printf("win_helper: the program ended with status %lu\n",
              static_cast<unsigned long>(status));
  if (!record.empty()) {
    if (!RecordParses(record)) return Fail("the record does not parse");
    std::printf("win_helper: the record parses\n");
  }
  return static_cast<int>(status);
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc >= 4 && std::wcscmp(argv[1], L"end-session") == 0) return EndSession(argv[2], argv[3]);
  if (argc >= 3 && std::wcscmp(argv[1], L"launch") == 0) return Launch(argc, argv, 2);
  return Fail("usage: win_helper end-session FOLDER COMn | launch [OPTIONS] -- PROGRAM [ARGS]");
}
