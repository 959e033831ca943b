// The image held: a file that is plainly something else than a raw image (a build's other
// outputs, an archive, a picture, a document, text) is refused with what it is and how to make
// the raw image; a raw image is never refused, also one whose first bytes look like text;
// force holds any of them as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Image.h"
#include "MemoryMap.h"
#include "TestSupport.h"

using namespace qxtest;

namespace {
std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// The head of a vector table: stack pointer and reset address, little-endian.
const std::vector<uint8_t> kVectors = {0x00, 0x20, 0x00, 0x20, 0x81, 0x80, 0x00, 0x00};

std::vector<uint8_t> Bitmap(uint32_t sizeField) {
  std::vector<uint8_t> b = B("BM") + Zeros(68);
  for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<uint8_t>(sizeField >> (8 * i));
  b[10] = 54;
  b[14] = 40;  // the info header's size
  return b;
}

struct TKind {
  const char* name;
  std::vector<uint8_t> bytes;
  TImageFormat format;   // Raw: held
  const char* how = "";  // in the reason
};

const std::string kHexLines = ":100000000C9434000C9446000C9446000C9446006A\r\n:00000001FF\r\n";

std::vector<TKind> Kinds() {
  return {
      {"ELF", B("\x7F\x45LF\x01\x01\x01") + Zeros(57), TImageFormat::Elf, "objcopy -O binary"},
      {"Intel HEX", B(kHexLines), TImageFormat::IntelHex, "-O binary"},
      {"S-record", B("S00F000068656C6C6F202020202000003C\nS9030000FC\n"), TImageFormat::SRecord,
       "-O binary"},
      {"UF2", B("UF2\n\x57\x51\x5D\x9E") + Zeros(504), TImageFormat::Uf2},
      {"zip", B("PK\x03\x04\x14") + Zeros(25), TImageFormat::Zip, "unpack"},
      {"gzip", B("\x1F\x8B\x08") + Zeros(17), TImageFormat::Gzip, "unpack"},
      {"xz", B(std::string("\xFD\x37zXZ\0", 6)) + Zeros(26), TImageFormat::Xz, "unpack"},
      {"bzip2", B("BZh91AY&SY") + Zeros(20), TImageFormat::Bzip2, "unpack"},
      {"zstd", B("\x28\xB5\x2F\xFD") + Zeros(12), TImageFormat::Zstd, "unpack"},
      {"7z", B("7z\xBC\xAF\x27\x1C") + Zeros(26), TImageFormat::SevenZip, "unpack"},
      {"rar", B("Rar!\x1A\x07") + Zeros(10), TImageFormat::Rar, "unpack"},
      {"tar", B("fw.sim") + Zeros(251) + B("ustar") + Zeros(250), TImageFormat::Tar, "unpack"},
      {"PNG", B("\x89PNG\r\n\x1A\n") + Zeros(25), TImageFormat::Png},
      {"JPEG", B("\xFF\xD8\xFF\xE0") + Zeros(16), TImageFormat::Jpeg},
      {"GIF", B("GIF89a") + Zeros(20), TImageFormat::Gif},
      {"BMP", Bitmap(70), TImageFormat::Bmp},
      {"PDF", B("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n") + Zeros(10), TImageFormat::Pdf},
      {"28 bytes of text", B("this is not a firmware file\n"), TImageFormat::Text},
      {"UTF-8 text without a line break", B("Überblick: Firmware"), TImageFormat::Text},
      // Text over the whole prefix looked at, though it goes on past it.
      {"a long README", B(std::string(5000, 'x')) + Zeros(10), TImageFormat::Text},
      // Raw images, whatever their first bytes look like.
      {"a vector table", kVectors + Pattern(500, 1), TImageFormat::Raw},
      {"text, then a vector table", B("QX40528 firmware 3.07\r\n") + kVectors + Pattern(100, 2),
       TImageFormat::Raw},
      {"text up to a zero byte near the prefix's end", B(std::string(4000, 'A')) + Zeros(200),
       TImageFormat::Raw},
      {"a colon and hex digits, then binary", B(":100000000C94") + kVectors, TImageFormat::Raw},
      {"a HEX line whose count does not fit", B(":FF0000000C9434000C9446006A\n"),
       TImageFormat::Text},
      {"S and a digit, then binary", B("S1") + kVectors, TImageFormat::Raw},
      {"BM with another size", Bitmap(71), TImageFormat::Raw},
      {"FF D8 FF then erased bytes", B("\xFF\xD8\xFF") + std::vector<uint8_t>(61, 0xFF),
       TImageFormat::Raw},
      {"PK without its record", B("PK") + kVectors, TImageFormat::Raw},
      {"a pattern", Pattern(FirmwareRegion().Bytes(), 3), TImageFormat::Raw},
  };
}
}  // namespace

TEST(ImageFormat, EachSignatureIsRefusedAndRawImagesAreHeld) {
  TempDir dir;
  for (const TKind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    const std::string path = dir / "fw.sim";
    PutFile(path, k.bytes);
    TImage image(path);
    const TResult r = HoldImage(image);
    EXPECT_EQ(r.format, k.format) << r.detail;
    if (k.format == TImageFormat::Raw) {
      EXPECT_TRUE(r.Ok()) << r.Text();
      ASSERT_TRUE(image.Held());
      EXPECT_EQ(*image.bytes, k.bytes);
      continue;
    }
    EXPECT_EQ(r.reason, TReason::ImageUnusable);
    EXPECT_FALSE(image.Held());
    const std::string line = r.Text();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find(path), std::string::npos) << line;
    EXPECT_NE(line.find(FormatNoun(k.format) + ", not a raw image"), std::string::npos) << line;
    EXPECT_NE(line.find(k.how), std::string::npos) << line;

    // Forced, it is held as it is.
    TImage forced(path);
    forced.force = true;
    ASSERT_TRUE(HoldImage(forced).Ok());
    EXPECT_EQ(*forced.bytes, k.bytes);
  }
}

// A build's other output is often larger than region 0: what it is says more than its size.
TEST(ImageFormat, AnOutputLargerThanRegionZeroIsNamedForWhatItIs) {
  TempDir dir;
  const size_t over = FirmwareRegion().Bytes() + 1;
  std::string hex;
  while (hex.size() < over) hex += ":100000000C9434000C9446000C9446000C9446006A\n";
  const std::string hexFile = dir / "app.hex", rawFile = dir / "big.sim";
  PutFile(hexFile, B(hex));
  PutFile(rawFile, Pattern(over, 4));

  TImage image(hexFile);
  const TResult r = HoldImage(image);
  EXPECT_EQ(r.format, TImageFormat::IntelHex) << r.Text();
  EXPECT_NE(r.Text().find("objcopy -I ihex -O binary"), std::string::npos) << r.Text();

  // Forced, or raw: the size stands as the reason.
  for (const std::string& path : {hexFile, rawFile}) {
    TImage big(path);
    big.force = path == hexFile;
    const TResult why = HoldImage(big);
    EXPECT_EQ(why.reason, TReason::ImageUnusable);
    EXPECT_EQ(why.format, TImageFormat::Raw);
    EXPECT_NE(why.Text().find("too large"), std::string::npos) << why.Text();
  }
}
