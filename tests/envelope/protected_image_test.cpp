// Protected image files: envelopes made by Python's cryptography under the image key,
// deciphered in place on real files.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <random>

#include "envelope/sign_tool.h"
#include "envelope_fixtures.h"
#include "support/test_support.h"

using namespace vexari;
using namespace vexari::envelope;
using namespace vexari::testing;
namespace fs = std::filesystem;

namespace {

constexpr char kImageKey[] = "k3y0f1mag3s4b5c6d7e8f9g0h1i2j3k4";

// A fixed seed makes the payload the same on every run, so any failure repeats.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// The listing is used to show that no temporary file is left beside the image.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Each test gets a fresh directory and VEXARI_IMAGE_KEY set for its lifetime, restored when the
// fixture is torn down.
class ProtectedImage : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv key{"VEXARI_IMAGE_KEY", kImageKey};

  // Writes the envelope of `payload` under the image key, made by the reference.
  fs::path protect(const std::string& name, const std::string& payload, const char* form = "upper",
                   const std::string& ivHex = "3f2e1d0c4b5a69788796a5b4c3d2e1f0") {
    const auto path = dir / name;
    // The form picks the case of the hex digits; the default fixed IV makes the file text the same
    // on every run.
    writeFile(path, reference({"seal", kImageKey, ivHex, form}, payload));
    return path;
  }
};

TEST_F(ProtectedImage, DecipheredInPlaceWithModeKept) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  struct Case {
    const char* name;
    std::string payload;
    const char* form;
  } cases[] = {
      {"empty", "", "upper"},
      {"binary-upper", allBytes + randomBytes(5000, 1), "upper"},
      {"binary-lower", allBytes + randomBytes(5000, 2), "lower"},
      // Several read chunks, and an odd byte count.
      {"large", randomBytes(3 * 1024 * 1024 + 7, 3), "lower"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = protect(c.name, c.payload, c.form);
    // The envelope is hex text, so its size counts digits; deciphered, the file holds digits / 2 −
    // 16 bytes, e.g. the empty payload: 32 digits, 16 − 16 = 0.
    const auto digits = fs::file_size(path);
    // An unusual mode is set first, so the later check shows that the rewrite keeps the file's
    // mode.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_EQ(SignTool::getImageDataWithFile(path.string()), path.string());
    EXPECT_EQ(fs::file_size(path), digits / 2 - 16);
    EXPECT_TRUE(readFile(path) == c.payload);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  }
  EXPECT_EQ(filesIn(dir.path()).size(), 4u);  // no temporary file left behind
}

TEST_F(ProtectedImage, OddDigitCountReadsALoneLeadingDigit) {
  // An IV whose first byte is below 0x10, written without its leading '0'.
  const std::string payload = randomBytes(2 * 1024 * 1024 + 3, 4);  // the odd count runs across chunks
  const auto path = protect("odd", payload, "upper", "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  std::string text = readFile(path);
  // Dropping a '0' leaves the IV bytes the same: the lone leading 'a' reads back as the byte 0x0a.
  ASSERT_EQ(text[0], '0');
  writeFile(path, text.substr(1));
  EXPECT_EQ(SignTool::getImageDataWithFile(path.string()), path.string());
  EXPECT_TRUE(readFile(path) == payload);
}

TEST_F(ProtectedImage, FilesThatAreNotEnvelopesStayAsTheyWere) {
  const std::string valid =
      reference({"seal", kImageKey, "3f2e1d0c4b5a69788796a5b4c3d2e1f0"}, randomBytes(2 * 1024 * 1024, 5));
  std::string lateBadDigit = valid;
  // A bad digit deep in the file must still fail the whole file; the content check below shows
  // that nothing was written before the failure was found.
  lateBadDigit[1536 * 1024] = 'g';  // past the first read chunk
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not-hex", "this is not an envelope"}, {"newline", valid.substr(0, 64) + "\n"},
      {"too-short", valid.substr(0, 30)},     {"empty", ""},
      {"late-bad-digit", lateBadDigit},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / c.name, c.content);
    EXPECT_EQ(SignTool::getImageDataWithFile((dir / c.name).string()), std::nullopt);
    EXPECT_TRUE(readFile(dir / c.name) == c.content);
    // Every refusal is logged with the path it refused.
    EXPECT_TRUE(log.waitFor(std::string("cannot decipher the protected image ") + (dir / c.name).string()));
  }
  EXPECT_EQ(filesIn(dir.path()).size(), std::size(cases));

  // A missing file, a directory and an empty path all give nothing, and the missing path is not
  // created.
  EXPECT_EQ(SignTool::getImageDataWithFile((dir / "missing").string()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::create_directory(dir / "a-directory");
  EXPECT_EQ(SignTool::getImageDataWithFile((dir / "a-directory").string()), std::nullopt);
  EXPECT_EQ(SignTool::getImageDataWithFile(""), std::nullopt);
}

// Opening a pipe that has no writer would block, so returnsInTime bounds the call; the link is
// refused even though its target is a valid envelope.
TEST_F(ProtectedImage, APipeOrALinkAtThePathIsRefusedWithoutWaiting) {
  const auto fifo = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto real = protect("real.png", "image bytes");
  const std::string protectedText = readFile(real);
  const auto link = dir / "link.png";
  fs::create_symlink(real, link);
  struct Case {
    fs::path path;
    const char* logged;
  } cases[] = {{fifo, "it is a named pipe"}, {link, "it is a symbolic link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    LogCapture log;
    // The result starts as a non-empty marker, so an empty optional proves the call ran and
    // returned.
    std::optional<std::string> result = "not called";
    EXPECT_TRUE(returnsInTime([&] { result = SignTool::getImageDataWithFile(c.path.string()); }, c.path));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(log.waitFor(c.logged));
  }
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(real), protectedText);
}

TEST_F(ProtectedImage, AFailedWriteKeepsTheOriginal) {
  const auto path = protect("image", randomBytes(64 * 1024, 6));
  const std::string before = readFile(path);
  // Writes past 4 KiB fail with EFBIG (this holds for root too).
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
  // process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = SignTool::getImageDataWithFile(path.string());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(readFile(path) == before);
  // Only the original name remains: the partly written temporary file was removed.
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"image"});
}

TEST_F(ProtectedImage, AMissingOrMalformedImageKeyIsLoggedAndNothingChanges) {
  const auto path = protect("image", "bytes");
  const std::string before = readFile(path);
  // The empty text counts as an unset key; the 31-character key is malformed.
  for (const char* badKey : {"", "0123456789abcdef0123456789abcde"}) {
    SCOPED_TRACE(badKey);
    ScopedEnv bad("VEXARI_IMAGE_KEY", badKey);  // "" reads as not set; the test bundle has no key
    LogCapture log;
    EXPECT_EQ(SignTool::getImageDataWithFile(path.string()), std::nullopt);
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_NE(log.texts()[0].find("VEXARI_IMAGE_KEY"), std::string::npos);
    EXPECT_NE(log.texts()[0].find("-DVEXARI_IMAGE_KEY="), std::string::npos);
    // Searching for an empty text would match at offset 0, so the empty-key case looks for a byte
    // that never appears instead.
    EXPECT_EQ(log.texts()[0].find(badKey[0] ? badKey : "\x01"), std::string::npos);  // the key is not logged
    EXPECT_TRUE(readFile(path) == before);
  }
}

}  // namespace
