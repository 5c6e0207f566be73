#include "envelope/sign_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "envelope/value_text.h"
#include "platform/base/fd_io.h"
#include "platform/files/atomic_file_writer.h"
#include "platform/files/regular_file.h"
#include "platform/formats/hex.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/system_log.h"

namespace vexari::envelope {
namespace {

constexpr std::size_t kIVSize = 16;

// Hex digits of the image file read per step; the file is never held whole.
constexpr std::size_t kImageChunkDigits = std::size_t{1} << 20;

std::optional<std::string>& cipherKeySlot() {
  static std::optional<std::string> slot;
  return slot;
}

// Turns hex digits into bytes, fed in pieces. The parity of the whole text decides how digits
// pair up: an odd count starts with a lone digit, as if a '0' led the text. A digit left over
// at the end of one piece pairs with the first digit of the next.
class HexDecoder {
 public:
  explicit HexDecoder(std::size_t totalDigits) : high_(totalDigits % 2 == 1 ? 0 : -1) {}

  // The number of bytes `digits` completes; feed() writes at most that many.
  std::size_t bytesFor(std::size_t digits) const { return (digits + (high_ >= 0 ? 1 : 0)) / 2; }

  // Writes the bytes of `digits` to `out` (room for bytesFor(digits.size())); false at a
  // character that is not a hexadecimal digit.
  bool feed(std::string_view digits, std::uint8_t* out) {
    if (digits.empty()) return true;
    if (high_ >= 0) {
      const int low = platform::hexDigitValue(digits[0]);
      if (low < 0) return false;
      *out++ = static_cast<std::uint8_t>((high_ << 4) | low);
      digits.remove_prefix(1);
      high_ = -1;
    }
    const std::size_t pairs = digits.size() / 2;
    if (!platform::readHexPairs(digits.data(), pairs, out)) return false;
    if (digits.size() % 2 == 1) {
      high_ = platform::hexDigitValue(digits.back());
      if (high_ < 0) return false;
    }
    return true;
  }

 private:
  int high_;
};

// A derived key: the first `size` bytes of MD5(K) || MD5(MD5(K) || K).
struct DerivedKey {
  std::array<unsigned char, 32> bytes{};
  std::size_t size = 0;
};

std::optional<DerivedKey> deriveKey(std::string_view keyText) {
  const auto n = characterCount(keyText);
  if (!n || (*n != 16 && *n != 24 && *n != 32)) return std::nullopt;
  // MD5 fetched from the provider once: EVP_md5() would be looked up again on every call.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md5 == nullptr) return std::nullopt;
  DerivedKey key;
  unsigned char unusedIV[EVP_MAX_IV_LENGTH];
  // The data length is the character count; for ASCII keys that is every byte of the key.
  const int len =
      EVP_BytesToKey(EVP_aes_256_cfb128(), md5, nullptr, reinterpret_cast<const unsigned char*>(keyText.data()),
                     static_cast<int>(*n), 0, key.bytes.data(), unusedIV);
  if (len != 32) return std::nullopt;
  key.size = *n;
  return key;
}

// The cipher for a key of `keySize` bytes, fetched from the provider once rather than on
// every call.
const EVP_CIPHER* cfbCipher(std::size_t keySize) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CFB", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr);
  switch (keySize) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    default:
      return aes256;
  }
}

// AES-CFB128 without padding: output is exactly as long as input, and updates in any
// pieces give the same bytes as one update over the whole.
class CfbCipher {
 public:
  CfbCipher(const DerivedKey& key, const unsigned char* iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    ok_ = ctx_ != nullptr &&
          EVP_CipherInit_ex2(ctx_.get(), cfbCipher(key.size), key.bytes.data(), iv, encrypt ? 1 : 0, nullptr) == 1;
  }
  bool ok() const { return ok_; }

  // `in` and `out` may be the same buffer.
  bool update(const unsigned char* in, std::size_t len, unsigned char* out) {
    while (ok_ && len > 0) {
      const int piece = static_cast<int>(std::min<std::size_t>(len, INT_MAX / 2));
      int written = 0;
      ok_ = EVP_CipherUpdate(ctx_.get(), out, &written, in, piece) == 1 && written == piece;
      in += piece;
      out += piece;
      len -= static_cast<std::size_t>(piece);
    }
    return ok_;
  }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
  bool ok_ = false;
};

std::optional<DerivedKey> slotKey() {
  const auto& slot = cipherKeySlot();
  if (!slot) return std::nullopt;
  return deriveKey(*slot);
}

// Appends two hex digits per byte of `bytes` to `out`.
void appendHex(const unsigned char* bytes, std::size_t n, bool upperCase, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + 2 * n);
  platform::writeHex(bytes, n, upperCase, out.data() + at);
}

// The envelope is written in upper case as it is made, a piece at a time, which gives the
// same text as upper-casing convertDataToHexStr of the whole without a second pass or a
// second buffer of the whole.
std::optional<std::string> encipher(std::string_view plaintext, std::string_view ivText) {
  auto key = slotKey();
  if (!key || ivText.size() != kIVSize) return std::nullopt;
  const auto* iv = reinterpret_cast<const unsigned char*>(ivText.data());
  std::string hex;
  hex.reserve(2 * (kIVSize + plaintext.size()));
  appendHex(iv, kIVSize, true, hex);
  CfbCipher cipher(*key, iv, true);
  std::array<unsigned char, 16 * 1024> piece;
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  for (std::size_t done = 0; done < plaintext.size();) {
    const std::size_t n = std::min(piece.size(), plaintext.size() - done);
    if (!cipher.update(in + done, n, piece.data())) return std::nullopt;
    appendHex(piece.data(), n, true, hex);
    done += n;
  }
  return hex;
}

// The image key, or nothing with one log line that says how to set it.
std::optional<DerivedKey> imageKey() {
  const auto keyText = platform::Bundle::main().buildSetting("VEXARI_IMAGE_KEY");
  if (!keyText) {
    platform::SystemLog::write(
        "protected images cannot be deciphered: the build setting VEXARI_IMAGE_KEY is not set; configure with "
        "-DVEXARI_IMAGE_KEY=<32 characters> or set the environment variable VEXARI_IMAGE_KEY");
    return std::nullopt;
  }
  if (characterCount(*keyText) != std::optional<std::size_t>(32)) {
    platform::SystemLog::write(
        "protected images cannot be deciphered: the build setting VEXARI_IMAGE_KEY must be 32 characters long; "
        "configure with -DVEXARI_IMAGE_KEY=<32 characters> or set the environment variable VEXARI_IMAGE_KEY");
    return std::nullopt;
  }
  return deriveKey(*keyText);
}

platform::Status refused(const std::string& why) {
  return platform::Status::invalidArgument(why);
}

// Deciphers the file at `path` into a replacement; answers why not when it cannot.
platform::Status decipherImageFile(const std::string& path, const DerivedKey& key) {
  // Never blocks (a named pipe at the path would hold up the module's queue for good) and
  // never follows a symlink: the replacement would take the link's place.
  const auto file = platform::openRegularFile(AT_FDCWD, path.c_str());
  if (!file) return file.status();
  const int fd = file->fd.get();
  const struct stat& st = file->status;
  const auto digits = static_cast<std::size_t>(st.st_size);
  if ((digits + 1) / 2 < kIVSize) return refused("it is too short to hold an initialisation vector");

  platform::AtomicFileWriter writer(path, st.st_mode & 07777);
  if (!writer.status().ok()) return writer.status();

  HexDecoder decoder(digits);
  std::string chunk(std::min(digits, kImageChunkDigits), '\0');
  SignTool::Bytes bytes(chunk.size() / 2 + 1);
  std::array<unsigned char, kIVSize> iv{};
  std::size_t ivFilled = 0;
  std::optional<CfbCipher> cipher;
  std::size_t seen = 0;
  for (;;) {
    const platform::Result<std::size_t> read = platform::readFully(fd, chunk.data(), chunk.size());
    if (!read) return platform::Status::fromErrno(read.status().errorNumber(), "cannot read it");
    const std::size_t got = *read;
    if (got == 0) break;
    seen += got;
    if (seen > digits) break;
    const std::size_t decoded = decoder.bytesFor(got);
    if (!decoder.feed(std::string_view(chunk.data(), got), bytes.data())) return refused("it is not hexadecimal text");
    std::size_t at = 0;
    while (ivFilled < kIVSize && at < decoded) iv[ivFilled++] = bytes[at++];
    if (!cipher && ivFilled == kIVSize) {
      cipher.emplace(key, iv.data(), false);
      if (!cipher->ok()) return platform::Status::ioError("the cipher cannot be set up");
    }
    if (at < decoded) {
      unsigned char* body = bytes.data() + at;
      const std::size_t len = decoded - at;
      if (!cipher->update(body, len, body)) return platform::Status::ioError("the cipher failed");
      if (platform::Status w = writer.write(std::string_view(reinterpret_cast<const char*>(body), len)); !w.ok())
        return w;
    }
  }
  if (seen != digits) return refused("it changed while it was read");
  return writer.commit();
}

}  // namespace

std::string SignTool::initKeys(const std::string& first, const std::string& appkey) {
  cipherKeySlot() = appkey;
  return appkey;
}

std::string SignTool::createRandom16Hex() {
  // Eight uniformly random bytes written as sixteen upper-case hex digits: every digit is
  // uniform over '0'-'9', 'A'-'F' and independent of the others, as sixteen draws of
  // arc4random_uniform(16) would give, at one draw (one system call) instead of sixteen.
  std::uint8_t random[8];
  ::arc4random_buf(random, sizeof random);
  std::string out(16, '0');
  platform::writeHex(random, sizeof random, true, out.data());
  return out;
}

std::optional<SignTool::Bytes> SignTool::convertHexStrToData(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  Bytes out((hex.size() + 1) / 2);
  HexDecoder decoder(hex.size());
  if (!decoder.feed(hex, out.data())) return std::nullopt;
  return out;
}

std::string SignTool::convertDataToHexStr(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendHex(bytes.data(), bytes.size(), false, out);
  return out;
}

std::optional<std::string> SignTool::encrypt(std::string_view plaintext) {
  return encipher(plaintext, createRandom16Hex());
}

std::optional<std::string> SignTool::encryptWithIV(std::string_view plaintext, std::string_view ivText) {
  return encipher(plaintext, ivText);
}

std::optional<std::string> SignTool::decrypt(std::string_view envelope) {
  auto key = slotKey();
  if (!key) return std::nullopt;
  if (envelope.empty()) return std::string();
  // The IV is decoded into its own array and the body straight into the text that is
  // answered, where it is deciphered in place: no buffer of the whole envelope's bytes.
  const std::size_t byteCount = (envelope.size() + 1) / 2;
  if (byteCount < kIVSize) return std::nullopt;
  HexDecoder decoder(envelope.size());
  const std::size_t ivDigits = 2 * kIVSize - envelope.size() % 2;
  std::array<std::uint8_t, kIVSize> iv;
  if (!decoder.feed(envelope.substr(0, ivDigits), iv.data())) return std::nullopt;
  std::string plain(byteCount - kIVSize, '\0');
  auto* body = reinterpret_cast<unsigned char*>(plain.data());
  if (!decoder.feed(envelope.substr(ivDigits), body)) return std::nullopt;
  CfbCipher cipher(*key, iv.data(), false);
  if (!cipher.update(body, plain.size(), body)) return std::nullopt;
  if (!isValidUTF8(plain)) return std::nullopt;
  return plain;
}

std::optional<std::string> SignTool::getImageDataWithFile(const std::string& path) {
  const auto key = imageKey();
  if (!key) return std::nullopt;
  const platform::Status deciphered = decipherImageFile(path, *key);
  if (!deciphered.ok()) {
    platform::SystemLog::write("cannot decipher the protected image " + path + ": " + deciphered.message() +
                               "; the file is left as it was");
    return std::nullopt;
  }
  return path;
}

}  // namespace vexari::envelope
