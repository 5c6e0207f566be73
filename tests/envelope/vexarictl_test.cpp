// vexarictl as its users run it: the built binary in shell pipelines, checked against the
// Python reference.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include <nlohmann/json.hpp>

#include "device_identity/keychain_udid.h"
#include "envelope_fixtures.h"
#include "support/test_support.h"

using namespace vexari;
using namespace vexari::device_identity;
using namespace vexari::testing;
using Value = nlohmann::ordered_json;

namespace {

// The default 32-character key. The round-trip test also uses shorter keys.
constexpr char kKey[] = "0123456789abcdefghijklmnopqrstuv";
constexpr char kSecret[] = "server-secret";

class Vexarictl : public ::testing::Test {
 protected:
  TempDir dir;

  // Runs `vexarictl <args>` (args are shell text) with `input`; answers stdout, and stderr and
  // the exit status through the pointers.
  std::string run(const std::string& args, const std::string& input = {}, int* status = nullptr,
                  std::string* err = nullptr, const std::string& prefix = {}) {
    // The binary's path comes from VEXARICTL. If the variable is unset, the test records a failure
    // and falls back to a vexarictl found on PATH.
    const char* tool = std::getenv("VEXARICTL");
    EXPECT_NE(tool, nullptr) << "VEXARICTL is not set";
    const auto errFile = dir / "stderr";
    int rc = -1;
    // The command is built from the prefix (environment assignments or timeout), the quoted tool,
    // the args and a stderr redirect into the temp dir. args go in unquoted, so callers quote
    // paths with shellQuote themselves.
    std::string out = runCommand(
        prefix + shellQuote(tool ? tool : "vexarictl") + " " + args + " 2>" + shellQuote(errFile.string()), input, &rc);
    if (status) *status = rc;
    // `2>` truncates the file on each run, so err holds only this command's stderr.
    if (err) *err = readFile(errFile);
    return out;
  }
  std::string keyArgs(const std::string& key = kKey) { return "--key " + shellQuote(key); }
  // Both helpers answer option text that is already quoted for the shell.
  std::string signArgs(const std::string& secret = kSecret) { return keyArgs() + " --secret " + shellQuote(secret); }
};

TEST_F(Vexarictl, SealAndOpenRoundTripForEveryKeySize) {
  const std::string text = "{\"line\":1}\nsecond line, 第二行\n";
  // The round trip is tried with keys of three lengths. SCOPED_TRACE names the key in any failure.
  for (const std::string key : {"0123456789abcdef", "0123456789abcdefghijklmn", kKey}) {
    SCOPED_TRACE(key);
    int status = -1;
    const std::string envelope = run("seal " + keyArgs(key), text, &status);
    EXPECT_EQ(status, 0);
    // A sealed envelope is uppercase hex on one line, ending in a newline.
    EXPECT_TRUE(std::regex_match(envelope, std::regex("[0-9A-F]+\n"))) << envelope;
    // Both directions are checked: the reference opens what the tool sealed, and the tool opens it
    // too.
    EXPECT_EQ(reference({"open", key}, envelope), text);
    EXPECT_EQ(run("open " + keyArgs(key), envelope, &status), text);
    EXPECT_EQ(status, 0);
  }
  // A fixed IV gives the reference's envelope; the envelope may also come as an argument.
  const std::string fixed = run("seal " + keyArgs() + " --iv 0123456789ABCDEF", text);
  EXPECT_EQ(fixed, reference({"seal", kKey, hexOf("0123456789ABCDEF")}, text) + "\n");
  // Without its trailing newline, the envelope is passed as an argument instead of on standard
  // input.
  EXPECT_EQ(run("open " + keyArgs() + " " + fixed.substr(0, fixed.size() - 1)), text);
}

TEST_F(Vexarictl, OpenFailsWithExitOneAndAMessage) {
  const std::string envelope = reference({"seal", kKey, hexOf("AAAABBBBCCCCDDDD")}, R"({"token":"0123456789abcdef"})");
  // Three failures: a different 16-character key, text that is not an envelope, and an envelope
  // cut to 20 characters. Each gives exit 1, empty stdout and the cannot-decipher message.
  for (const auto& [args, input] :
       {std::pair<std::string, std::string>{"open " + keyArgs("0123456789abcdef"), envelope},
        {"open " + keyArgs(), "not an envelope"},
        {"open " + keyArgs(), envelope.substr(0, 20)}}) {
    SCOPED_TRACE(args + " < " + input);
    int status = -1;
    std::string err;
    EXPECT_EQ(run(args, input, &status, &err), "");
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("vexarictl: cannot decipher"), std::string::npos) << err;
  }
}

TEST_F(Vexarictl, UsageErrorsExitTwoAndEveryVerbHasHelp) {
  for (const std::string& args :
       std::vector<std::string>{"", "frobnicate", "seal", "seal --key short", "seal " + keyArgs() + " --iv 0123",
                                "open", "sign " + keyArgs(), "verify --secret x", "image"}) {
    SCOPED_TRACE(args);
    int status = -1;
    std::string err;
    EXPECT_EQ(run(args, "", &status, &err), "");
    EXPECT_EQ(status, 2);
    EXPECT_FALSE(err.empty());
  }
  int status = -1;
  // Valid JSON that is not an object is a usage error, not a signing failure.
  run("sign " + signArgs(), "[1,2]", &status);  // a list is not a parameter map
  EXPECT_EQ(status, 2);
  // Each verb's --help writes a Usage text to stdout and exits 0.
  for (const char* verb : {"seal", "open", "sign", "verify", "image", "device-id"}) {
    const std::string help = run(std::string(verb) + " --help", "", &status);
    EXPECT_EQ(status, 0) << verb;
    EXPECT_NE(help.find("Usage:"), std::string::npos) << verb;
  }
}

TEST_F(Vexarictl, SecretsComeFromFilesStandardInputOrTheEnvironment) {
  const std::string text = "secret payload";
  const std::string envelope = reference({"seal", kKey, hexOf("0123456789ABCDEF")}, text);
  const auto keyFile = dir / "key";
  const auto secretFile = dir / "secret";
  // The newline that echo leaves at the end of the file must be stripped from the key.
  writeFile(keyFile, std::string(kKey) + "\n");  // as `echo KEY > file` leaves it
  writeFile(secretFile, kSecret);
  const std::string keyEnv = "VEXARICTL_KEY=" + shellQuote(kKey) + " ";
  const std::string wrongKeyEnv = "VEXARICTL_KEY=" + shellQuote("fedcba9876543210") + " ";
  // The key on standard input comes with "\r\n", which must be trimmed too. In the last case a
  // wrong VEXARICTL_KEY loses to --key-file, and the envelope comes on standard input.
  struct Case {
    const char* name;
    std::string prefix, args, input;
  } ok[] = {
      {"key file", "", "open --key-file " + shellQuote(keyFile.string()) + " " + envelope, ""},
      {"key on standard input", "", "open --key-file - " + envelope, std::string(kKey) + "\r\n"},
      {"key in the environment", keyEnv, "open " + envelope, ""},
      {"a file before the environment", wrongKeyEnv, "open --key-file " + shellQuote(keyFile.string()), envelope},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    int status = -1;
    std::string err;
    EXPECT_EQ(run(c.args, c.input, &status, &err, c.prefix), text);
    EXPECT_EQ(status, 0) << err;
  }

  // Signing with both secrets from files; verifying with both from the environment.
  int status = -1;
  const std::string params = R"({"uid":7})";
  const std::string signedText =
      run("sign --key-file " + shellQuote(keyFile.string()) + " --secret-file " + shellQuote(secretFile.string()),
          params, &status);
  ASSERT_EQ(status, 0);
  const Value set = Value::parse(signedText);
  const std::string data = set.at("data"), timestamp = set.at("timestamp");
  EXPECT_EQ(set.at("sign"), reference({"sign", kSecret, data, timestamp}));
  // The key and secret come only from the environment. verify prints the deciphered parameters
  // plus a newline.
  EXPECT_EQ(run("verify", signedText, &status, nullptr, keyEnv + "VEXARICTL_SECRET=" + shellQuote(kSecret) + " "),
            params + "\n");
  EXPECT_EQ(status, 0);

  // Standard input can carry only one of key, secret and payload. Conflicting or unreadable
  // sources are usage errors (exit 2) with nothing on stdout.
  Case refused[] = {
      {"no key anywhere", "", "open " + envelope, ""},
      {"both --key and --key-file", "", "open --key-file " + shellQuote(keyFile.string()) + " " + keyArgs(), envelope},
      {"key and payload both on standard input", "", "seal --key-file -", "text"},
      {"key and secret both on standard input", "", "sign --key-file - --secret-file -", "{}"},
      {"a missing key file", "", "open --key-file " + shellQuote((dir / "none").string()), envelope},
      {"a directory for a key file", "", "open --key-file " + shellQuote(dir.path().string()), envelope},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(run(c.args, c.input, &status, &err, c.prefix), "");
    EXPECT_EQ(status, 2);
    EXPECT_FALSE(err.empty());
  }
  std::string err;
  run("open " + envelope, "", &status, &err);
  // The error for a missing key names VEXARICTL_KEY as one place a key may come from.
  EXPECT_NE(err.find("VEXARICTL_KEY"), std::string::npos) << err;  // says where a key may come from

  // Help says which to prefer, for the tool and for every verb that takes a secret.
  for (const char* verb : {"", "seal ", "open ", "sign ", "verify "}) {
    SCOPED_TRACE(verb);
    const std::string help = run(std::string(verb) + "--help", "", &status);
    EXPECT_NE(help.find("prefer --key-file/--secret-file"), std::string::npos) << help;
    EXPECT_NE(help.find("VEXARICTL_KEY/VEXARICTL_SECRET"), std::string::npos) << help;
  }
}

TEST_F(Vexarictl, SealWarnsWhenTheIvIsFixed) {
  int status = -1;
  std::string err;
  run("seal " + keyArgs() + " --iv 0123456789ABCDEF", "text", &status, &err);
  EXPECT_EQ(status, 0);
  // A fixed IV is accepted but draws a warning on stderr. A normal seal leaves stderr empty.
  EXPECT_NE(err.find("vexarictl: warning: --iv"), std::string::npos) << err;
  run("seal " + keyArgs(), "text", &status, &err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
}

TEST_F(Vexarictl, SignAndVerifyRoundTripAndTamperingFails) {
  const std::string params = R"({"uid":42,"vip":true,"q":"café"})";
  int status = -1;
  const std::string signedText = run("sign " + signArgs(), params, &status);
  ASSERT_EQ(status, 0);
  const Value set = Value::parse(signedText);
  const std::string data = set.at("data"), timestamp = set.at("timestamp"), sign = set.at("sign");
  EXPECT_EQ(sign, reference({"sign", kSecret, data, timestamp}));
  EXPECT_EQ(reference({"open", kKey}, data), params);

  EXPECT_EQ(run("verify " + signArgs(), signedText, &status), params + "\n");
  EXPECT_EQ(status, 0);

  Value tamperedData = set;
  std::string d = data;
  // Character 40 of the data is flipped between 'A' and 'B'. It always changes and stays hex.
  d[40] = d[40] == 'A' ? 'B' : 'A';
  tamperedData["data"] = d;
  Value tamperedSign = set;
  tamperedSign["sign"] = std::string(32, '0');
  Value tamperedTime = set;
  // A time one second later changes the signed input, so the sign no longer matches.
  tamperedTime["timestamp"] = std::to_string(std::stoll(timestamp) + 1);
  struct Case {
    std::string args;
    std::string input;
  } failures[] = {
      {"verify " + signArgs(), tamperedData.dump()},
      {"verify " + signArgs(), tamperedSign.dump()},
      {"verify " + signArgs(), tamperedTime.dump()},
      {"verify " + signArgs("another-secret"), signedText},
      {"verify " + signArgs(), R"({"data":"00","timestamp":"1"})"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.input);
    std::string err;
    EXPECT_EQ(run(c.args, c.input, &status, &err), "");
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(err.empty());
  }

  // A set made entirely by the reference verifies too.
  const std::string theirData = reference({"seal", kKey, hexOf("FEDCBA9876543210")}, R"({"from":"python"})");
  const Value theirs{{"data", theirData},
                     {"sign", reference({"sign", kSecret, theirData, "1700000000"})},
                     {"timestamp", "1700000000"}};
  EXPECT_EQ(run("verify " + signArgs(), theirs.dump(), &status), "{\"from\":\"python\"}\n");
  EXPECT_EQ(status, 0);
}

TEST_F(Vexarictl, ImageDeciphersInPlace) {
  constexpr char kImageKey[] = "k3y0f1mag3s4b5c6d7e8f9g0h1i2j3k4";
  // image takes its key from VEXARI_IMAGE_KEY and prints the path of the file it rewrote.
  ScopedEnv key("VEXARI_IMAGE_KEY", kImageKey);
  const auto path = dir / "banner.png";
  // The length is given explicitly so the embedded NUL bytes stay in the header. Without it the
  // constructor would stop at the first NUL.
  const std::string image = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "width, height, depth and so on";
  writeFile(path, reference({"seal", kImageKey, "ffeeddccbbaa99887766554433221100"}, image));
  int status = -1;
  EXPECT_EQ(run("image " + shellQuote(path.string()), "", &status), path.string() + "\n");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(readFile(path) == image);

  std::string err;
  // Running on the plaintext that is now in the file fails with exit 1 and leaves the file
  // unchanged.
  run("image " + shellQuote(path.string()), "", &status, &err);  // already plain
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("not hexadecimal"), std::string::npos) << err;
  EXPECT_TRUE(readFile(path) == image);
}

TEST_F(Vexarictl, ImageOnANamedPipeFailsAtOnce) {
  ScopedEnv key("VEXARI_IMAGE_KEY", "k3y0f1mag3s4b5c6d7e8f9g0h1i2j3k4");
  const auto fifo = dir / "pipe.png";
  // A FIFO with no writer makes a plain open() for reading block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int status = -1;
  std::string err;
  // timeout(1) is the deadline: it ends a vexarictl that waits in open() with status 124.
  run("image " + shellQuote(fifo.string()), "", &status, &err, "timeout 20 ");
  // Exit 1 rather than timeout's 124 shows the tool refused the pipe without waiting in open().
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("named pipe"), std::string::npos) << err;
}

TEST_F(Vexarictl, DeviceIdReadsAndResetsTheStore) {
  constexpr char kMachineId[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  // The tool inherits these variables, so the tool and the in-process KeychainUDID read the same
  // store.
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  ScopedEnv machine("VEXARI_MACHINE_ID_FILE", (dir / "machine-id").string());
  writeFile(dir / "machine-id", std::string(kMachineId) + "\n");
  const std::optional<std::string> vendor = reference({"vendor-id", kMachineId});
  int status = -1;
  const std::string first = run("device-id", "", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(first, *vendor + "\n");
  // The first device-id run prints the derived vendor identifier and also stores it.
  EXPECT_EQ(KeychainUDID::keychainUDID(), vendor) << "the first read stores it";

  KeychainUDID::saveUDID("ID-STORED-EARLIER");
  // A stored identifier is printed in place of the derived one.
  EXPECT_EQ(run("device-id"), "ID-STORED-EARLIER\n");
  // --reset replaces the stored value with a freshly derived identifier.
  EXPECT_EQ(run("device-id --reset", "", &status), *vendor + "\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(KeychainUDID::keychainUDID(), vendor);
}

}  // namespace
