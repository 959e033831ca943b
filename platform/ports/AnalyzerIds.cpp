/*
 * Turns the identity text into product strings and vendor:product pairs, and tests a port's USB
 * identity against them. ReadAnalyzerIds loads a bounded amount of the file and hands it to
 * ParseAnalyzerIds, which goes line by line and gives either a complete set or an error with empty
 * ids. Checks and lower-casing happen while parsing, so IsAnalyzer gets by with plain comparisons.
 */
#include "ports/AnalyzerIds.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace {
constexpr std::size_t kMaxFile = 64 * 1024;

bool IsHex4(const std::string& s) {
  if (s.size() != 4) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Why a product string cannot be taken, "" when it can: udev matches with shell patterns and
// alternatives, and the rule quotes the value.
std::string ProductFault(const std::string& name) {
  if (name.empty()) return "no product string after \"product\"";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // A tab inside the name is refused here too. Spaces and bytes from 0x80 up pass, so a UTF-8
    // name is accepted.
    if (u < 0x20 || u == 0x7f) return "a control character in the product string";
    if (std::string("\"\\*?[|").find(c) != std::string::npos)
      return std::string("'") + c + "' in the product string (udev would read it as a pattern)";
  }
  return {};
}
}  // namespace

TAnalyzerIdsRead ParseAnalyzerIds(const std::string& text) {
  TAnalyzerIdsRead read;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on Windows
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::size_t end = line.find_last_not_of(" \t");
    const std::string entry = line.substr(start, end - start + 1);
    const std::size_t gap = entry.find_first_of(" \t");
    const std::string key = entry.substr(0, gap);
    // "usb  1209:0001" gives key "usb" and value "1209:0001". A key alone leaves gap at npos and
    // value empty. The entry has no trailing blanks, so a gap is always followed by a value.
    const std::string value = gap == std::string::npos
                                  ? std::string()
                                  : entry.substr(entry.find_first_not_of(" \t", gap));
    std::string fault;
    if (key == "product") {
      fault = ProductFault(value);
      if (fault.empty()) read.ids.products.push_back(value);
    } else if (key == "usb") {
      const std::size_t colon = value.find(':');
      if (colon == std::string::npos || !IsHex4(value.substr(0, colon)) ||
          !IsHex4(value.substr(colon + 1)))
        fault = "\"usb\" wants VVVV:PPPP, 4 hex digits each";
      else
        read.ids.usb.push_back({Lower(value.substr(0, colon)), Lower(value.substr(colon + 1))});
    } else {
      fault = "unknown key \"" + key + "\" (known: product, usb)";
    }
    // Fresh empty ids go back, dropping what earlier lines added. Blank and comment lines count in
    // number, so it matches an editor's.
    if (!fault.empty()) return {{}, "line " + std::to_string(number) + ": " + fault};
  }
  if (read.ids.products.empty() && read.ids.usb.empty())
    return {{}, "no \"product\" or \"usb\" line"};
  return read;
}

TAnalyzerIdsRead ReadAnalyzerIds(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {{}, path + ": cannot be read"};
  std::string text;
  // The one byte over the limit tells a file of exactly 65536 bytes, still accepted, from a longer
  // one. A shorter file ends the read with eof and fail set but not bad, and gcount() gives its
  // length.
  text.resize(kMaxFile + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return {{}, path + ": cannot be read"};
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxFile) return {{}, path + ": more than 64 KiB, not an identity file"};
  TAnalyzerIdsRead read = ParseAnalyzerIds(text);
  if (!read.error.empty()) read.error = path + ": " + read.error;
  return read;
}

bool IsAnalyzer(const TAnalyzerIds& ids, const TUsbIdentity& usb) {
  for (const std::string& name : ids.products)
    if (!usb.productName.empty() && usb.productName == name) return true;
  // Parsed ids are lower case already; the port's are lowered here so that "1A86" matches "1a86".
  // Vendor and product must match within the same pair.
  const std::string vendor = Lower(usb.vendor), product = Lower(usb.product);
  for (const TAnalyzerUsbId& id : ids.usb)
    if (id.vendor == vendor && id.product == product) return true;
  return false;
}
