// SignTool: the payload cipher of the secure API envelope.
//
// A cipher text envelope is hexadecimal text of a 16-byte initialisation vector (IV)
// followed by the AES-CFB128 cipher text of the plaintext bytes (as many bytes as the
// plaintext; no padding, no length field, no integrity check). Envelopes are written in upper
// case and read in either case. The IV of a new envelope is the 16 ASCII codes of a random
// hexadecimal text, not the 8 bytes those digits would denote.
//
// The AES key is derived afresh on every call from a key text K of n characters (16, 24 or
// 32): MD5(K) followed by MD5(MD5(K) followed by K), of which the first n bytes key AES-128,
// AES-192 or AES-256.
//
// Threads: class-level operations only. The cipher key slot is process-wide and deliberately
// unlocked: every caller in the app runs on CryptoDataModule's serial queue, which keeps key
// set-up, enciphering and deciphering from overlapping; vexarictl is single-threaded. The
// hex conversions, createRandom16Hex and getImageDataWithFile use no slot and are safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexari::envelope {

class SignTool {
 public:
  using Bytes = std::vector<std::uint8_t>;

  SignTool() = delete;

  // Puts `appkey` into the cipher key slot, replacing any earlier key, and answers it. The
  // first text is not used here (CryptoDataModule hands the signing secret first).
  static std::string initKeys(const std::string& first, const std::string& appkey);

  // 16 random characters from '0'-'9' and 'A'-'F' (64 random bits).
  static std::string createRandom16Hex();

  // Reads hexadecimal digits of either case, two per byte; an odd digit count reads as if a
  // '0' led the text ("ABC" gives 0x0A 0xBC). Nothing for the empty text or for a text with
  // any character that is not a hexadecimal digit.
  static std::optional<Bytes> convertHexStrToData(std::string_view hex);

  // Two lower-case digits per byte; the empty text for no bytes.
  static std::string convertDataToHexStr(std::span<const std::uint8_t> bytes);

  // The upper-case envelope of the UTF-8 bytes of `plaintext` under a fresh random IV.
  // Nothing when the cipher key slot is empty or its key text is not 16, 24 or 32 characters.
  static std::optional<std::string> encrypt(std::string_view plaintext);

  // As encrypt(), with the IV given as a 16-byte text instead of a random one (for tools that
  // need a reproducible envelope). Nothing also when `ivText` is not 16 bytes long.
  static std::optional<std::string> encryptWithIV(std::string_view plaintext, std::string_view ivText);

  // The text inside an envelope. The empty text, or an envelope that holds only an IV, gives
  // the empty text. Nothing when no usable key is set, when `envelope` is not hexadecimal or
  // decodes to 1 to 15 bytes, or when the deciphered bytes are not valid UTF-8 (how a wrong
  // key usually shows; a wrong key can also yield valid but meaningless text).
  static std::optional<std::string> decrypt(std::string_view envelope);

  // Deciphers, in place, the protected image file at `path`: a file whose whole content is
  // an envelope under the image key (the build setting VEXARI_IMAGE_KEY, 32 characters).
  // Answers `path` when the file now holds the plain bytes. The file is streamed in chunks
  // into a temporary file beside it, which is flushed and renamed over it with the original's
  // permission bits, so readers see the protected file or the plain one, never neither.
  // Nothing, with one log line saying why, when the image key is missing or malformed, when
  // the file is missing, unreadable, not a regular file (a named pipe is refused at once,
  // without waiting for a writer; a symlink is not followed), not hexadecimal or shorter than
  // an IV, or when the replacement cannot be written; the file is then left as it was.
  static std::optional<std::string> getImageDataWithFile(const std::string& path);
};

}  // namespace vexari::envelope
