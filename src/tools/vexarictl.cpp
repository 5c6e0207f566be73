// vexarictl: the secure API envelope from the command line, for the people who run the app's
// servers and test it. Results (envelopes, JSON, texts) go to standard output, messages to
// standard error. Exit status: 0 success, 1 cannot decipher or verify, 2 usage or input
// that is not what the verb reads.
//
// Secrets are taken from --key-file / --secret-file (a path, or - for standard input), else
// from --key / --secret, else from VEXARICTL_KEY / VEXARICTL_SECRET. The files and the
// environment are preferred: arguments are visible to other users in ps and stay in shell
// history.
//
// Single-threaded: it sets the process-wide key slots of SignTool and SignatureGenerator
// once, the way CryptoDataModule's initKeys does, and then makes one call.
#include <openssl/crypto.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "device_identity/keychain_udid.h"
#include "envelope/sign_tool.h"
#include "envelope/signature_generator.h"
#include "envelope/value_text.h"

namespace {

using vexari::envelope::SignatureGenerator;
using vexari::envelope::SignTool;
using vexari::script_bridge::Value;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int fail(int status, const std::string& message) {
  std::cerr << "vexarictl: " << message << "\n";
  return status;
}

void print(const std::string& text, bool newline) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (newline) std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string readStdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), {});
}

std::string trimmed(std::string s) {
  const char* blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Sets both key slots as the app's key set-up does; false when the key cannot key the cipher.
bool setKeys(const std::string& key, const std::string& secret) {
  const auto n = vexari::envelope::characterCount(key);
  if (!n || (*n != 16 && *n != 24 && *n != 32)) return false;
  SignatureGenerator::initKeys(secret, key);
  SignTool::initKeys(secret, key);
  return true;
}

constexpr char kBadKey[] = "the cipher key must be 16, 24 or 32 characters long";

constexpr char kSecretsFooter[] =
    "Secrets: prefer --key-file/--secret-file (a file only you can read, or - for standard input) or the "
    "environment variables VEXARICTL_KEY/VEXARICTL_SECRET. --key and --secret work too, but other users can "
    "see them in ps and they stay in your shell history.";

// Reads at most this much of a key or secret file: secrets are short.
constexpr std::size_t kMaxSecretFile = 64 * 1024;

// One secret and where it may come from: the value of --key (or --secret), the path of
// --key-file (or --secret-file), and the environment variable.
struct SecretSource {
  const char* what;    // "cipher key", "signing secret"
  const char* option;  // "--key"
  const char* fileOption;
  const char* envName;
  std::string value{};
  std::string file{};
  bool valueGiven = false;
  bool fileGiven = false;
  std::vector<CLI::Option*> valueOptions{}, fileOptions{};  // one of each per verb that takes it

  void noteGiven() {
    for (auto* o : valueOptions) valueGiven = valueGiven || o->count() > 0;
    for (auto* o : fileOptions) fileGiven = fileGiven || o->count() > 0;
  }
};

// The secret, or nothing with a message for the user in `error`. A file's content is taken
// whole but for one final line break, so `echo KEY > file` works.
std::optional<std::string> resolveSecret(const SecretSource& s, std::string& error) {
  if (s.fileGiven) {
    std::string text;
    if (s.file == "-") {
      text = readStdin();
    } else {
      std::error_code ec;
      if (std::filesystem::is_directory(s.file, ec)) {
        error = std::string(s.fileOption) + " " + s.file + " is a directory";
        return std::nullopt;
      }
      std::ifstream in(s.file, std::ios::binary);
      if (!in) {
        error = std::string("cannot read ") + s.fileOption + " " + s.file;
        return std::nullopt;
      }
      text.resize(kMaxSecretFile + 1);
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
      if (text.size() > kMaxSecretFile) {
        error = std::string(s.fileOption) + " " + s.file + " is too large for a " + s.what;
        return std::nullopt;
      }
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  }
  if (s.valueGiven) return s.value;
  if (const char* env = std::getenv(s.envName); env != nullptr && *env != '\0') return std::string(env);
  error = std::string("no ") + s.what + ": set " + s.envName + ", or give " + s.fileOption +
          " FILE (- for standard input) or " + s.option;
  return std::nullopt;
}

int runSeal(const std::string& key, const std::optional<std::string>& iv) {
  if (!setKeys(key, "")) return fail(kUsage, kBadKey);
  if (iv && iv->size() != 16) return fail(kUsage, "--iv must be 16 bytes long");
  if (iv) {
    std::cerr << "vexarictl: warning: --iv gives every envelope made with this key the same start, so equal "
                 "texts give equal envelopes and anyone can see which ones repeat; use it only to reproduce test "
                 "vectors, never for real data\n";
  }
  const std::string plaintext = readStdin();
  if (!vexari::envelope::isValidUTF8(plaintext)) return fail(kUsage, "standard input is not UTF-8 text");
  auto envelope = iv ? SignTool::encryptWithIV(plaintext, *iv) : SignTool::encrypt(plaintext);
  if (!envelope) return fail(kFailed, "cannot encipher");
  print(*envelope, true);
  return 0;
}

int runOpen(const std::string& key, const std::string& source) {
  if (!setKeys(key, "")) return fail(kUsage, kBadKey);
  const std::string envelope = trimmed(source == "-" ? readStdin() : source);
  auto text = SignTool::decrypt(envelope);
  if (!text) {
    return fail(kFailed, "cannot decipher: not a hexadecimal envelope, too short, or not made with this key");
  }
  print(*text, false);
  return 0;
}

std::optional<Value> readJSONObject() {
  auto v = Value::parse(readStdin(), nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

int runSign(const std::string& key, const std::string& secret) {
  if (!setKeys(key, secret)) return fail(kUsage, kBadKey);
  auto params = readJSONObject();
  if (!params) return fail(kUsage, "standard input must be a JSON object (the parameter map)");
  auto signedSet = SignatureGenerator::signWithParams(*params);
  if (!signedSet) return fail(kFailed, "cannot sign these parameters");
  print(signedSet->dump(), true);
  return 0;
}

int runVerify(const std::string& key, const std::string& secret) {
  if (!setKeys(key, secret)) return fail(kUsage, kBadKey);
  auto signedSet = readJSONObject();
  if (!signedSet) return fail(kUsage, "standard input must be a JSON object (the signed parameter set)");
  const auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = signedSet->find(name);
    if (it == signedSet->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto data = text("data"), given = text("sign"), timestamp = text("timestamp");
  if (!data || !given || !timestamp) {
    return fail(kFailed, "not a signed parameter set: \"data\", \"sign\" and \"timestamp\" must be texts");
  }
  const auto expected = SignatureGenerator::signatureFor(*data, *timestamp);
  if (!expected || expected->size() != given->size() ||
      CRYPTO_memcmp(expected->data(), given->data(), given->size()) != 0) {
    return fail(kFailed, "\"sign\" does not match \"data\", \"timestamp\" and this secret");
  }
  auto json = SignTool::decrypt(*data);
  if (!json) return fail(kFailed, "\"sign\" matches but \"data\" cannot be deciphered with this key");
  auto params = Value::parse(*json, nullptr, /*allow_exceptions=*/false);
  if (!params.is_object()) return fail(kFailed, "\"data\" does not hold a JSON object");
  print(params.dump(), true);
  return 0;
}

int runImage(const std::string& file) {
  // The reason for a failure is already on standard error as a log line.
  auto path = SignTool::getImageDataWithFile(file);
  if (!path) return fail(kFailed, "cannot decipher " + file);
  print(*path, true);
  return 0;
}

int runDeviceId(bool reset) {
  if (reset) vexari::device_identity::KeychainUDID::deleteUDID();
  auto id = vexari::device_identity::KeychainUDID::UDID();
  if (!id) return fail(kFailed, "no device identifier: none is stored and the machine has no machine id");
  print(*id, true);
  return 0;
}

// What the command line gave, and the verbs it may name.
struct CommandLine {
  std::string source = "-", file, iv;
  bool reset = false;
  SecretSource key{.what = "cipher key", .option = "--key", .fileOption = "--key-file", .envName = "VEXARICTL_KEY"};
  SecretSource secret{
      .what = "signing secret", .option = "--secret", .fileOption = "--secret-file", .envName = "VEXARICTL_SECRET"};
  CLI::App* seal = nullptr;
  CLI::App* open = nullptr;
  CLI::App* sign = nullptr;
  CLI::App* verify = nullptr;
  CLI::App* image = nullptr;
  CLI::App* device = nullptr;
  CLI::Option* ivOption = nullptr;
};

void addSecretOptions(CLI::App* verb, SecretSource& s, const std::string& description) {
  auto* file = verb->add_option(s.fileOption, s.file,
                                "read the " + description + " from this file (- for standard input); preferred");
  auto* value = verb->add_option(
      s.option, s.value,
      "the " + description + " itself; other users can see it in ps, prefer " + s.fileOption + " or " + s.envName);
  value->excludes(file);
  verb->footer(kSecretsFooter);
  s.fileOptions.push_back(file);
  s.valueOptions.push_back(value);
}

void addVerbs(CLI::App& app, CommandLine& c) {
  const auto keyOption = [&](CLI::App* verb) {
    addSecretOptions(verb, c.key, "cipher key text (16, 24 or 32 characters)");
  };
  const auto secretOption = [&](CLI::App* verb) { addSecretOptions(verb, c.secret, "signing secret text"); };
  c.seal = app.add_subcommand("seal", "Encipher standard input (UTF-8 text) into an envelope");
  keyOption(c.seal);
  c.ivOption = c.seal->add_option("--iv", c.iv, "initialisation vector text (16 bytes) instead of a random one");
  c.open = app.add_subcommand("open", "Decipher an envelope and print its text");
  keyOption(c.open);
  c.open->add_option("envelope", c.source, "the envelope, or - (the default) to read it from standard input");
  c.sign = app.add_subcommand("sign", "Sign a parameter map (JSON on standard input); print the signed set");
  keyOption(c.sign);
  secretOption(c.sign);
  c.verify = app.add_subcommand(
      "verify", "Check a signed set (JSON on standard input) and print its parameter map; exit 1 if it fails");
  keyOption(c.verify);
  secretOption(c.verify);
  c.image = app.add_subcommand("image", "Decipher a protected image file in place with the image key");
  c.image->add_option("file", c.file, "the protected image file")->required();
  c.device = app.add_subcommand("device-id", "Print the device identifier as the signer reads it");
  c.device->add_flag("--reset", c.reset, "delete the stored identifier first");
}

// The envelope verbs, once their key (and secret) are read.
int runEnvelopeVerb(CommandLine& c) {
  c.key.noteGiven();
  c.secret.noteGiven();
  // Standard input carries one thing: a secret, or what the verb reads.
  const bool verbReadsStdin = !c.open->parsed() || c.source == "-";
  const bool keyFromStdin = c.key.fileGiven && c.key.file == "-";
  const bool secretFromStdin = c.secret.fileGiven && c.secret.file == "-";
  if ((keyFromStdin && secretFromStdin) || ((keyFromStdin || secretFromStdin) && verbReadsStdin)) {
    return fail(kUsage,
                "standard input cannot carry both a secret and the input; read one of them from a file or give "
                "the secret in VEXARICTL_KEY / VEXARICTL_SECRET");
  }
  std::string error;
  const auto keyText = resolveSecret(c.key, error);
  if (!keyText) return fail(kUsage, error);
  const bool needsSecret = c.sign->parsed() || c.verify->parsed();
  const auto secretText = needsSecret ? resolveSecret(c.secret, error) : std::optional<std::string>("");
  if (!secretText) return fail(kUsage, error);
  if (c.seal->parsed()) {
    return runSeal(*keyText, c.ivOption->count() > 0 ? std::optional<std::string>(c.iv) : std::nullopt);
  }
  if (c.open->parsed()) return runOpen(*keyText, c.source);
  if (c.sign->parsed()) return runSign(*keyText, *secretText);
  if (c.verify->parsed()) return runVerify(*keyText, *secretText);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Named, so that help texts (and the man page made from them) say "vexarictl", not the
  // path it was started by.
  CLI::App app{
      "The secure API envelope from the command line: seal, open, sign and verify payloads, "
      "decipher protected images, read the device identifier.",
      "vexarictl"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "vexarictl " VEXARI_VERSION);
  app.footer(kSecretsFooter);
  CommandLine c;
  addVerbs(app, c);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsage;
  }
  if (c.image->parsed()) return runImage(c.file);
  if (c.device->parsed()) return runDeviceId(c.reset);
  return runEnvelopeVerb(c);
}
