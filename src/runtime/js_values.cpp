#include "runtime/js_values.h"

#include <algorithm>
#include <cmath>

namespace vexari::runtime {
namespace {

constexpr int kMaxDepth = 200;
// Values one conversion may produce. An array's length is not its size in memory: a sparse
// array of length 2^32-1 costs the script nothing and would otherwise be walked element by
// element, holding the engine thread and filling memory with nulls.
constexpr std::size_t kMaxValues = std::size_t{1} << 20;
constexpr char kTooMany[] = "a structure with more than 1048576 values to pass to native code";

void appendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

JsString::JsString(std::string_view utf8) {
  const std::u16string units = utf8ToUtf16(utf8);
  s_ = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
}

std::string utf16ToUtf8(const JSChar* chars, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t u = chars[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
      ++i;
    }
    appendCodePoint(out, u);  // a lone surrogate is written as its own three bytes
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto cont = [&](std::size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b < 0xE0 && cont(i + 1)) {
      cp = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
      cp = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
      if (cp < 0x800) cp = 0xFFFD;  // overlong
    } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string toUtf8(JSStringRef s) { return utf16ToUtf8(JSStringGetCharactersPtr(s), JSStringGetLength(s)); }

std::string describe(JSContextRef ctx, JSValueRef v) {
  JSValueRef exception = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &exception);
  if (s == nullptr) return {};
  JsString owned(s);
  return toUtf8(s);
}

std::optional<bridge::Value> ValueConverter::toValue(JSValueRef v, std::string* error) {
  bridge::Value out;
  path_.clear();
  values_ = 0;
  if (!convert(v, out, 0, error)) return std::nullopt;
  return out;
}

bool ValueConverter::convert(JSValueRef v, bridge::Value& out, int depth, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (++values_ > kMaxValues) return fail(kTooMany);
  switch (JSValueGetType(ctx_, v)) {
    case kJSTypeUndefined:
    case kJSTypeNull:
      out = nullptr;
      return true;
    case kJSTypeBoolean:
      out = JSValueToBoolean(ctx_, v);
      return true;
    case kJSTypeNumber: {
      const double d = JSValueToNumber(ctx_, v, nullptr);
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
        out = static_cast<std::int64_t>(d);
      } else {
        out = d;
      }
      return true;
    }
    case kJSTypeString: {
      JsString s(JSValueToStringCopy(ctx_, v, nullptr));
      out = toUtf8(s.get());
      return true;
    }
    case kJSTypeSymbol:
      return fail("a symbol cannot be passed to native code");
    case kJSTypeBigInt:
      return fail("a BigInt cannot be passed to native code");
    case kJSTypeObject:
      break;
  }
  JSObjectRef obj = JSValueToObject(ctx_, v, nullptr);
  if (obj == nullptr) return fail("a value that cannot be passed to native code");
  if (JSObjectIsFunction(ctx_, obj)) return fail("a function cannot be passed to native code here");
  if (depth >= kMaxDepth) return fail("a structure nested too deeply to pass to native code");
  if (std::find(path_.begin(), path_.end(), obj) != path_.end()) {
    return fail("a cyclic structure cannot be passed to native code");
  }
  path_.push_back(obj);
  bool ok = true;
  if (JSValueIsArray(ctx_, v)) {
    JsString lengthName("length");
    const double length = JSValueToNumber(ctx_, JSObjectGetProperty(ctx_, obj, lengthName.get(), nullptr), nullptr);
    out = bridge::Value::array();
    const auto count = static_cast<unsigned>(std::max(0.0, length));
    if (count > kMaxValues - values_) {
      path_.pop_back();
      return fail(kTooMany);
    }
    for (unsigned i = 0; ok && i < count; ++i) {
      JSValueRef exception = nullptr;
      JSValueRef item = JSObjectGetPropertyAtIndex(ctx_, obj, i, &exception);
      if (exception) {
        ok = fail("reading element " + std::to_string(i) + " threw: " + describe(ctx_, exception));
        break;
      }
      bridge::Value element;
      ok = convert(item, element, depth + 1, error);
      if (ok) out.push_back(std::move(element));
    }
  } else {
    out = bridge::Value::object();
    JSValueRef exception = nullptr;
    JSValueRef keysValue = JSObjectCallAsFunction(ctx_, objectKeys_, nullptr, 1, &v, &exception);
    JSObjectRef keys = keysValue ? JSValueToObject(ctx_, keysValue, nullptr) : nullptr;
    if (exception || keys == nullptr) {
      ok = fail("its keys could not be read");
    } else {
      JsString lengthName("length");
      const double count = JSValueToNumber(ctx_, JSObjectGetProperty(ctx_, keys, lengthName.get(), nullptr), nullptr);
      for (unsigned i = 0; ok && i < static_cast<unsigned>(count); ++i) {
        JsString key(JSValueToStringCopy(ctx_, JSObjectGetPropertyAtIndex(ctx_, keys, i, nullptr), nullptr));
        JSValueRef item = JSObjectGetProperty(ctx_, obj, key.get(), &exception);
        const std::string name = toUtf8(key.get());
        if (exception) {
          ok = fail("reading property \"" + name + "\" threw: " + describe(ctx_, exception));
          break;
        }
        bridge::Value member;
        ok = convert(item, member, depth + 1, error);
        if (ok) out[name] = std::move(member);
      }
    }
  }
  path_.pop_back();
  return ok;
}

JSValueRef ValueConverter::toJS(const bridge::Value& v) {
  switch (v.type()) {
    case bridge::Value::value_t::null:
    case bridge::Value::value_t::discarded:
    case bridge::Value::value_t::binary:
      return JSValueMakeNull(ctx_);
    case bridge::Value::value_t::boolean:
      return JSValueMakeBoolean(ctx_, v.get<bool>());
    case bridge::Value::value_t::number_integer:
    case bridge::Value::value_t::number_unsigned:
    case bridge::Value::value_t::number_float:
      return JSValueMakeNumber(ctx_, v.get<double>());
    case bridge::Value::value_t::string: {
      JsString s(v.get_ref<const std::string&>());
      return JSValueMakeString(ctx_, s.get());
    }
    case bridge::Value::value_t::array: {
      // Each element goes into the array as soon as it exists: a value held only in a heap
      // vector is invisible to the collector's stack scan and could be collected.
      JSObjectRef array = JSObjectMakeArray(ctx_, 0, nullptr, nullptr);
      unsigned i = 0;
      for (const auto& item : v) JSObjectSetPropertyAtIndex(ctx_, array, i++, toJS(item), nullptr);
      return array;
    }
    case bridge::Value::value_t::object: {
      JSObjectRef obj = JSObjectMake(ctx_, nullptr, nullptr);
      for (auto it = v.begin(); it != v.end(); ++it) {
        JsString key(it.key());
        JSObjectSetProperty(ctx_, obj, key.get(), toJS(it.value()), kJSPropertyAttributeNone, nullptr);
      }
      return obj;
    }
  }
  return JSValueMakeNull(ctx_);
}

}  // namespace vexari::runtime
