// SignatureGenerator: turns an outgoing request's parameter map into the signed parameter set
// {"data", "sign", "timestamp"} that the script layer sends to the app's servers.
//
//   data      the upper-case envelope (SignTool) of the map's compact JSON text
//   timestamp whole seconds since 1970, rounded to the nearest second
//   sign      MD5 hex of the SHA-256 hex of "data=" data "&timestamp=" timestamp secret
//
// The signing secret is never sent; it enters only the signing input.
//
// Threads: class-level operations (and one instance operation) with no fields. The signing
// secret slot is process-wide and deliberately unlocked: in the app every call comes from
// CryptoDataModule's serial queue, which keeps key set-up and signing from overlapping;
// vexarictl is single-threaded. mixParameters and signWithParamsMd5Key use no slot and are
// safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script_bridge/native_module.h"

namespace vexari::envelope {

class SignatureGenerator {
 public:
  virtual ~SignatureGenerator() = default;

  // Puts `first` into the signing secret slot, replacing any earlier secret, and answers
  // `appkey`, which is not used here (CryptoDataModule hands the cipher key second).
  static std::string initKeys(const std::string& first, const std::string& appkey);

  // The signed parameter set of `params` (a null value counts as the empty map). Nothing
  // when the map holds a value JSON cannot carry (a NaN or infinite number), when SignTool
  // has no usable cipher key, or when no signing secret was set.
  static std::optional<script_bridge::Value> signWithParams(const script_bridge::Value& params);

  // Like signWithParams, after stamping the device and application fields into a copy of
  // `params`: "oauth_id" (the device identifier), "oauth_type" "ios", "app_type" "local",
  // "version" (the app's short version text); a field with no value is left out. The
  // "timestamp" carries six fraction digits ("%f"), while the signing input carries the time
  // as the platform's default number text, so the two differ when trailing zeros are
  // dropped. `args` (extra values) have no effect.
  static std::optional<script_bridge::Value> signWithParamsArgs(const script_bridge::Value& params,
                                                                std::span<const script_bridge::Value> args = {});

  // The same three results as signWithParamsArgs, as six texts: "data", data, "sign", sign,
  // "timestamp", timestamp.
  std::optional<std::vector<std::string>> signWithParamsBackArr(const script_bridge::Value& params) const;

  // Answers an empty map whatever it is given.
  static script_bridge::Value signWithParamsargs(std::span<const script_bridge::Value> args);

  // A copy of `params` plus "time" (whole seconds since 1970, a number), "hashkey" (MD5 hex
  // of `md5Key` followed by the time's digits) and "hash" (MD5 hex of mixParameters of the
  // map holding "time" and "hashkey" but not "hash"). Nothing is enciphered and the signing
  // secret is not used. A value that is not a map counts as the empty map.
  static script_bridge::Value signWithParamsMd5Key(const script_bridge::Value& params, const std::string& md5Key);

  // The canonical query text of a map: key=value pairs joined by "&", keys sorted by byte
  // value (so "B" sorts before "a"), nothing escaped. Texts are written as they are, numbers
  // as decimal text, booleans as 1 and 0, null, maps and lists as their compact JSON text.
  // The empty map (or a value that is not a map) gives the empty text.
  static std::string mixParameters(const script_bridge::Value& map);

  // The "sign" of a signed parameter set with these "data" and "timestamp" values under the
  // signing secret slot; nothing when no secret is set.
  static std::optional<std::string> signatureFor(std::string_view data, std::string_view timestamp);
};

// Declared in the product module for its clients; adds nothing to SignatureGenerator.
class ModuleSignatureGenerator : public SignatureGenerator {
 public:
  ModuleSignatureGenerator() = default;
};

}  // namespace vexari::envelope
