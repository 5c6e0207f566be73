#include "envelope/signature_generator.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "device_identity/keychain_udid.h"
#include "envelope/sign_tool.h"
#include "envelope/value_text.h"
#include "platform/formats/digest.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/system_log.h"

namespace vexari::envelope {
namespace {

std::optional<std::string>& signingSecretSlot() {
  static std::optional<std::string> slot;
  return slot;
}

// Seconds since 1970, with fraction.
double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// The operations never change the caller's map, so they read it where it is.
const script_bridge::Value& mapOrEmpty(const script_bridge::Value& v) {
  static const script_bridge::Value empty = script_bridge::Value::object();
  return v.is_object() ? v : empty;
}

// Requests of up to this size keep their JSON buffer for the thread's next request (a
// module queue runs on pool threads: a few of them, each holding at most this much).
constexpr std::size_t kKeptJSONCapacity = std::size_t{256} << 10;

// The data, sign and timestamp texts of a signed parameter set.
struct Signed {
  std::string data, sign, timestamp;
};

// Enciphers `params` and signs the result. `signedTime` writes the time as the signing input
// carries it, `stampedTime` as the "timestamp" entry carries it.
std::optional<Signed> signCopy(const script_bridge::Value& params, std::string (*signedTime)(double),
                               std::string (*stampedTime)(double)) {
  // The JSON text is only read by the cipher, so one buffer per thread serves every request
  // and the allocator is not asked for (and does not hand back) pages each time.
  thread_local std::string json;
  json.clear();
  const bool written = appendCompactJSON(params, json);
  auto data = written ? SignTool::encrypt(json) : std::nullopt;
  if (json.capacity() > kKeptJSONCapacity) std::string().swap(json);
  if (!data) return std::nullopt;
  const double t = now();
  auto sign = SignatureGenerator::signatureFor(*data, signedTime(t));
  if (!sign) return std::nullopt;
  return Signed{std::move(*data), std::move(*sign), stampedTime(t)};
}

// The signed parameter set as a map. The texts are moved in, not copied: the envelope is
// twice the request's size. (A braced list copies its elements, and so does the map's
// storage, a vector whose entries have const keys, each time it grows.)
script_bridge::Value signedMap(Signed&& s) {
  script_bridge::Value m = script_bridge::Value::object();
  m.get_ref<script_bridge::Value::object_t&>().reserve(3);
  m["data"] = std::move(s.data);
  m["sign"] = std::move(s.sign);
  m["timestamp"] = std::move(s.timestamp);
  return m;
}

// "%.0f" of t without printf's general float formatting: nearbyint rounds as printf does
// (to nearest, ties to even), and times since 1970 are far inside the exactly integral range.
std::string wholeSeconds(double t) {
  if (!(t >= 0 && t < 9007199254740992.0)) return format("%.0f", t);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(std::nearbyint(t)));
  return std::string(buf, r.ptr);
}
std::string sixFractionDigits(double t) {
  return format("%f", t);
}

// The copy of `params` with the device and application fields of the extended variants.
script_bridge::Value withDeviceFields(const script_bridge::Value& params) {
  script_bridge::Value copy = mapOrEmpty(params);  // the fields go into a copy
  auto put = [&](const char* key, std::optional<std::string> value) {
    if (value) {
      copy[key] = std::move(*value);
    } else {
      copy.erase(key);
    }
  };
  put("oauth_id", device_identity::KeychainUDID::UDID());
  put("oauth_type", "ios");
  put("app_type", "local");
  put("version", platform::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString"));
  return copy;
}

std::optional<Signed> signWithDeviceFields(const script_bridge::Value& params) {
  return signCopy(withDeviceFields(params), &defaultNumberText, &sixFractionDigits);
}

std::string valueText(const script_bridge::Value& v) {
  switch (v.type()) {
    case script_bridge::Value::value_t::string:
      return v.get<std::string>();
    case script_bridge::Value::value_t::boolean:
      return v.get<bool>() ? "1" : "0";
    case script_bridge::Value::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case script_bridge::Value::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case script_bridge::Value::value_t::number_float:
      return defaultNumberText(v.get<double>());
    default:
      return compactJSON(v).value_or("");
  }
}

}  // namespace

std::string SignatureGenerator::initKeys(const std::string& first, const std::string& appkey) {
  signingSecretSlot() = first;
  return appkey;
}

std::optional<std::string> SignatureGenerator::signatureFor(std::string_view data, std::string_view timestamp) {
  const auto& secret = signingSecretSlot();
  if (!secret) return std::nullopt;
  // The signing input is digested in its pieces rather than joined into one text first.
  const std::string_view input[] = {"data=", data, "&timestamp=", timestamp, *secret};
  return platform::md5Hex(platform::sha256Hex(input));
}

std::optional<script_bridge::Value> SignatureGenerator::signWithParams(const script_bridge::Value& params) {
  auto s = signCopy(mapOrEmpty(params), &wholeSeconds, &wholeSeconds);
  if (!s) return std::nullopt;
  // The marker line tells operators a request was signed; the secret itself stays out of
  // the log.
  platform::SystemLog::write("======================================================***");
  return signedMap(std::move(*s));
}

std::optional<script_bridge::Value> SignatureGenerator::signWithParamsArgs(const script_bridge::Value& params,
                                                                           std::span<const script_bridge::Value> args) {
  auto s = signWithDeviceFields(params);
  if (!s) return std::nullopt;
  return signedMap(std::move(*s));
}

std::optional<std::vector<std::string>> SignatureGenerator::signWithParamsBackArr(
    const script_bridge::Value& params) const {
  auto s = signWithDeviceFields(params);
  if (!s) return std::nullopt;
  return std::vector<std::string>{"data", std::move(s->data), "sign", std::move(s->sign), "timestamp", s->timestamp};
}

script_bridge::Value SignatureGenerator::signWithParamsargs(std::span<const script_bridge::Value> args) {
  return script_bridge::Value::object();
}

script_bridge::Value SignatureGenerator::signWithParamsMd5Key(const script_bridge::Value& params,
                                                              const std::string& md5Key) {
  const double t = std::max(0.0, std::trunc(now()));
  const auto seconds = static_cast<std::int64_t>(t);
  script_bridge::Value m = mapOrEmpty(params);
  m["time"] = seconds;
  m["hashkey"] = platform::md5Hex(md5Key + std::to_string(seconds));
  m["hash"] = platform::md5Hex(mixParameters(m));
  return m;
}

std::string SignatureGenerator::mixParameters(const script_bridge::Value& map) {
  if (!map.is_object()) return {};
  std::vector<std::pair<std::string_view, const script_bridge::Value*>> entries;
  entries.reserve(map.size());
  for (const auto& [key, value] : map.items()) entries.emplace_back(key, &value);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out.push_back('&');
    first = false;
    out.append(key).push_back('=');
    out.append(valueText(*value));
  }
  return out;
}

}  // namespace vexari::envelope
