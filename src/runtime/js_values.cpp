#include "runtime/js_values.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/formats/unicode.h"

namespace vexari::runtime {
namespace {

constexpr int kMaxDepth = 200;
// Values one conversion may produce. An array's length is not its size in memory: a sparse
// array of length 2^32-1 costs the script nothing and would otherwise be walked element by
// element, holding the engine thread and filling memory with nulls.
constexpr std::size_t kMaxValues = std::size_t{1} << 20;
constexpr char kTooMany[] = "a structure with more than 1048576 values to pass to native code";

// True when every byte is ASCII and none is NUL: the engine then takes the text as it is.
bool plainASCII(std::string_view s) {
  unsigned char high = 0;
  bool nul = false;
  for (char c : s) {
    high |= static_cast<unsigned char>(c);
    nul |= c == '\0';
  }
  return high < 0x80 && !nul;
}

// ASCII texts from this length on are widened to UTF-16 here rather than by the engine.
constexpr std::size_t kWideningThreshold = 4096;

// The engine's name for "length", made once and kept for the life of the process.
JSStringRef lengthName() {
  static const JSStringRef name = JSStringCreateWithUTF8CString("length");
  return name;
}

}  // namespace

JsString::JsString(std::string_view utf8) {
  if (plainASCII(utf8)) {
    // One copy into the engine's compact one-byte form, without a UTF-16 buffer in between.
    if (utf8.size() < 256) {
      char buf[256];
      std::memcpy(buf, utf8.data(), utf8.size());
      buf[utf8.size()] = '\0';
      s_ = JSStringCreateWithUTF8CString(buf);
    } else {
      s_ = JSStringCreateWithUTF8CString(std::string(utf8).c_str());
    }
    return;
  }
  const std::u16string units = platform::utf8ToUtf16(utf8);
  s_ = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
}

JsString::JsString(const std::string& utf8) {
  if (plainASCII(utf8)) {
    if (utf8.size() < kWideningThreshold) {
      s_ = JSStringCreateWithUTF8CString(utf8.c_str());
    } else {
      // A long text (a hex envelope): widened here in one pass. The engine's UTF-8 reader
      // would measure it, convert it a character at a time into a buffer of its own and copy
      // it once more into its one-byte form.
      std::u16string units(utf8.size(), u'\0');
      for (std::size_t i = 0; i < utf8.size(); ++i) units[i] = static_cast<unsigned char>(utf8[i]);
      s_ = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
    }
    return;
  }
  const std::u16string units = platform::utf8ToUtf16(utf8);
  s_ = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
}

std::string toUtf8(JSStringRef s) {
  // Plain ASCII, by far the most common text, is copied out by the engine from its one-byte
  // form without a UTF-16 copy first. The engine's conversion stops at a lone surrogate, so
  // its answer is taken only when it is as many ASCII bytes as the text has code units;
  // anything else goes the generalised way.
  const std::size_t length = JSStringGetLength(s);
  if (length < 4096) {
    char buf[4096];
    const std::size_t written = JSStringGetUTF8CString(s, buf, sizeof buf);
    if (written == length + 1 && plainASCII(std::string_view(buf, length))) return std::string(buf, length);
  }
  return platform::utf16ToUtf8(JSStringGetCharactersPtr(s), length);
}

std::string describe(JSContextRef ctx, JSValueRef v) {
  JSValueRef exception = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &exception);
  if (s == nullptr) return {};
  JsString owned(s);
  return toUtf8(s);
}

JSPropertyNameArrayRef ValueConverter::plainObjectKeys(JSObjectRef obj) {
  // The engine's list of enumerable names includes those inherited along the prototype
  // chain, where Object.keys has only the object's own. The two agree for an object made
  // by a literal, JSON.parse or Object.fromEntries (its prototype Object.prototype) as long
  // as Object.prototype has no enumerable property, which is checked once per conversion.
  if (objectPrototype_ == nullptr) return nullptr;
  JSValueRef proto = JSObjectGetPrototype(ctx_, obj);
  if (!JSValueIsStrictEqual(ctx_, proto, objectPrototype_)) return nullptr;
  if (!prototypeChecked_) {
    prototypeChecked_ = true;
    JSPropertyNameArrayRef inherited = JSObjectCopyPropertyNames(ctx_, objectPrototype_);
    prototypeClean_ = JSPropertyNameArrayGetCount(inherited) == 0;
    JSPropertyNameArrayRelease(inherited);
  }
  if (!prototypeClean_) return nullptr;
  return JSObjectCopyPropertyNames(ctx_, obj);
}

platform::Result<script_bridge::Value> ValueConverter::toValue(JSValueRef v) {
  values_ = 0;
  return toValueContinuing(v);
}

platform::Result<script_bridge::Value> ValueConverter::toValueContinuing(JSValueRef v) {
  script_bridge::Value out;
  path_.clear();
  prototypeChecked_ = false;
  if (platform::Status s = convert(v, out, 0); !s.ok()) return s;
  return out;
}

namespace {

platform::Status refused(std::string why) {
  return platform::Status::invalidArgument(std::move(why));
}

}  // namespace

platform::Status ValueConverter::convert(JSValueRef v, script_bridge::Value& out, int depth) {
  if (++values_ > kMaxValues) return refused(kTooMany);
  switch (JSValueGetType(ctx_, v)) {
    case kJSTypeUndefined:
    case kJSTypeNull:
      out = nullptr;
      return {};
    case kJSTypeBoolean:
      out = JSValueToBoolean(ctx_, v);
      return {};
    case kJSTypeNumber: {
      const double d = JSValueToNumber(ctx_, v, nullptr);
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0 &&
          !(d == 0 && std::signbit(d))) {
        out = static_cast<std::int64_t>(d);
      } else {
        out = d;
      }
      return {};
    }
    case kJSTypeString: {
      JsString s(JSValueToStringCopy(ctx_, v, nullptr));
      out = toUtf8(s.get());
      return {};
    }
    case kJSTypeSymbol:
      return refused("a symbol cannot be passed to native code");
    case kJSTypeBigInt:
      return refused("a BigInt cannot be passed to native code");
    case kJSTypeObject:
      break;
  }
  JSObjectRef obj = JSValueToObject(ctx_, v, nullptr);
  if (obj == nullptr) return refused("a value that cannot be passed to native code");
  if (JSObjectIsFunction(ctx_, obj)) return refused("a function cannot be passed to native code here");
  if (depth >= kMaxDepth) return refused("a structure nested too deeply to pass to native code");
  if (std::find(path_.begin(), path_.end(), obj) != path_.end()) {
    return refused("a cyclic structure cannot be passed to native code");
  }
  path_.push_back(obj);
  platform::Status s;
  if (JSValueIsArray(ctx_, v)) {
    s = convertArray(obj, out, depth);
  } else if (JSPropertyNameArrayRef names = plainObjectKeys(obj)) {
    s = convertPlainObject(obj, names, out, depth);
    JSPropertyNameArrayRelease(names);
  } else {
    s = convertObjectByKeys(v, obj, out, depth);
  }
  path_.pop_back();
  return s;
}

platform::Status ValueConverter::convertArray(JSObjectRef obj, script_bridge::Value& out, int depth) {
  const double length = JSValueToNumber(ctx_, JSObjectGetProperty(ctx_, obj, lengthName(), nullptr), nullptr);
  out = script_bridge::Value::array();
  const auto count = static_cast<unsigned>(std::max(0.0, length));
  if (count > kMaxValues - values_) return refused(kTooMany);
  out.get_ref<script_bridge::Value::array_t&>().reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    JSValueRef exception = nullptr;
    JSValueRef item = JSObjectGetPropertyAtIndex(ctx_, obj, i, &exception);
    if (exception) return refused("reading element " + std::to_string(i) + " threw: " + describe(ctx_, exception));
    script_bridge::Value element;
    if (platform::Status s = convert(item, element, depth + 1); !s.ok()) return s;
    out.push_back(std::move(element));
  }
  return {};
}

// The keys come straight from the engine, without a call of Object.keys and a text conversion
// of each of its elements. They are distinct, so they are appended to the map's storage
// without the map's look-up of each one.
platform::Status ValueConverter::convertPlainObject(JSObjectRef obj, JSPropertyNameArrayRef names,
                                                    script_bridge::Value& out, int depth) {
  out = script_bridge::Value::object();
  auto& members = out.get_ref<script_bridge::Value::object_t&>();
  const std::size_t count = JSPropertyNameArrayGetCount(names);
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    JSStringRef key = JSPropertyNameArrayGetNameAtIndex(names, i);
    JSValueRef exception = nullptr;
    JSValueRef item = JSObjectGetProperty(ctx_, obj, key, &exception);
    if (exception) return refused("reading property \"" + toUtf8(key) + "\" threw: " + describe(ctx_, exception));
    script_bridge::Value member;
    if (platform::Status s = convert(item, member, depth + 1); !s.ok()) return s;
    members.emplace_back(toUtf8(key), std::move(member));
  }
  return {};
}

// An object that is not plain (a class instance, an object with an inherited enumerable
// property in the way): its own keys as Object.keys lists them.
platform::Status ValueConverter::convertObjectByKeys(JSValueRef v, JSObjectRef obj, script_bridge::Value& out,
                                                     int depth) {
  out = script_bridge::Value::object();
  JSValueRef exception = nullptr;
  JSValueRef keysValue = JSObjectCallAsFunction(ctx_, objectKeys_, nullptr, 1, &v, &exception);
  JSObjectRef keys = keysValue ? JSValueToObject(ctx_, keysValue, nullptr) : nullptr;
  if (exception || keys == nullptr) return refused("its keys could not be read");
  const double count = JSValueToNumber(ctx_, JSObjectGetProperty(ctx_, keys, lengthName(), nullptr), nullptr);
  auto& members = out.get_ref<script_bridge::Value::object_t&>();
  members.reserve(static_cast<std::size_t>(std::max(0.0, count)));
  for (unsigned i = 0; i < static_cast<unsigned>(count); ++i) {
    JsString key(JSValueToStringCopy(ctx_, JSObjectGetPropertyAtIndex(ctx_, keys, i, nullptr), nullptr));
    JSValueRef item = JSObjectGetProperty(ctx_, obj, key.get(), &exception);
    std::string name = toUtf8(key.get());
    if (exception) return refused("reading property \"" + name + "\" threw: " + describe(ctx_, exception));
    script_bridge::Value member;
    if (platform::Status s = convert(item, member, depth + 1); !s.ok()) return s;
    members.emplace_back(std::move(name), std::move(member));
  }
  return {};
}

namespace {

// Containers of many small members are handed to the engine as JSON text, parsed in one
// call: at least this many keys and values, ...
constexpr std::size_t kJSONMinMembers = 8;
// ... whose texts add up to at most this many bytes and to no more than this many per key
// or value on average. A few long texts (a signed set with its envelope) are cheaper member
// by member: there the cost is copying the texts, which JSON text would do twice.
constexpr std::size_t kJSONTextLimit = 16 * 1024;
constexpr std::size_t kJSONBytesPerMember = 128;

struct JSONTextSize {
  std::size_t members = 0;  // keys and values
  std::size_t bytes = 0;    // texts and keys
};

// True when JSON text carries `v` exactly (no NaN or infinity, no binary data), counting its
// members and bytes into `size`; false as soon as the bytes pass kJSONTextLimit. Texts that
// are not strict UTF-8 (a lone surrogate) are found by the writer.
bool countJSONText(const script_bridge::Value& v, JSONTextSize& size) {
  using T = script_bridge::Value::value_t;
  ++size.members;
  switch (v.type()) {
    case T::number_float:
      return std::isfinite(v.get<double>());
    case T::string:
      size.bytes += v.get_ref<const std::string&>().size();
      return size.bytes <= kJSONTextLimit;
    case T::array:
      for (const auto& e : v) {
        if (!countJSONText(e, size)) return false;
      }
      return true;
    case T::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        // JSON.parse would make "__proto__" an own member, where setting it member by member
        // sets the prototype: such maps keep going member by member, as they always have.
        if (it.key() == "__proto__") return false;
        ++size.members;
        size.bytes += it.key().size();
        if (size.bytes > kJSONTextLimit || !countJSONText(it.value(), size)) return false;
      }
      return true;
    case T::binary:
    case T::discarded:
      return false;
    default:
      return true;
  }
}

}  // namespace

JSValueRef ValueConverter::toJS(const script_bridge::Value& v) {
  if ((v.is_object() || v.is_array()) && !v.empty()) {
    // One parse in the engine instead of a call through its API for every key and member.
    // JSON.parse makes the same values: numbers come back as the same doubles (the writer
    // uses the shortest text that reads back exactly, "-0.0" included), texts as the same
    // code units, members in the same order.
    JSONTextSize size;
    if (countJSONText(v, size) && size.members >= kJSONMinMembers && size.bytes <= size.members * kJSONBytesPerMember) {
      std::string text;
      try {
        text = v.dump();
      } catch (const script_bridge::Value::exception&) {  // a text that is not strict UTF-8
        text.clear();
      }
      if (!text.empty()) {
        JsString json(text);
        if (JSValueRef parsed = JSValueMakeFromJSONString(ctx_, json.get())) return parsed;
      }
    }
  }
  return toJSEach(v);
}

JSValueRef ValueConverter::toJSEach(const script_bridge::Value& v) {
  switch (v.type()) {
    case script_bridge::Value::value_t::null:
    case script_bridge::Value::value_t::discarded:
    case script_bridge::Value::value_t::binary:
      return JSValueMakeNull(ctx_);
    case script_bridge::Value::value_t::boolean:
      return JSValueMakeBoolean(ctx_, v.get<bool>());
    case script_bridge::Value::value_t::number_integer:
    case script_bridge::Value::value_t::number_unsigned:
    case script_bridge::Value::value_t::number_float:
      return JSValueMakeNumber(ctx_, v.get<double>());
    case script_bridge::Value::value_t::string: {
      JsString s(v.get_ref<const std::string&>());
      return JSValueMakeString(ctx_, s.get());
    }
    case script_bridge::Value::value_t::array: {
      // Each element goes into the array as soon as it exists: a value held only in a heap
      // vector is invisible to the collector's stack scan and could be collected.
      JSObjectRef array = JSObjectMakeArray(ctx_, 0, nullptr, nullptr);
      unsigned i = 0;
      for (const auto& item : v) JSObjectSetPropertyAtIndex(ctx_, array, i++, toJS(item), nullptr);
      return array;
    }
    case script_bridge::Value::value_t::object: {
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
