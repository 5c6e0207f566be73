// Script values across the engine boundary: JavaScript values to script_bridge::Value and back.
//
// Texts keep every UTF-16 code unit: they travel as generalised UTF-8, in which a lone
// surrogate is encoded like any other code point, so emoji, lone surrogates and embedded
// NULs survive a round trip. Numbers are doubles (integral ones within 2^53 are stored as
// integers so that JSON writes "1", not "1.0"; NaN, the infinities and -0 stay doubles).
// Undefined becomes null. Maps carry their own enumerable string keys in order. Functions,
// symbols, big integers, cyclic structures, nesting deeper than 200 and structures of more
// than 2^20 values cannot cross: conversion fails with a message for a TypeError.
//
// Threads: the engine's thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "script_bridge/native_module.h"

namespace vexari::runtime {

// Owns one JSStringRef.
class JsString {
 public:
  explicit JsString(std::string_view utf8);
  explicit JsString(const std::string& utf8);
  explicit JsString(const char* utf8) : JsString(std::string_view(utf8)) {}
  explicit JsString(JSStringRef adopted) : s_(adopted) {}
  ~JsString() {
    if (s_) JSStringRelease(s_);
  }
  JsString(const JsString&) = delete;
  JsString& operator=(const JsString&) = delete;
  JSStringRef get() const { return s_; }

 private:
  JSStringRef s_ = nullptr;
};

// The engine's text as generalised UTF-8 (platform/formats/unicode.h).
std::string toUtf8(JSStringRef s);

// The value's string conversion (`String(v)`), for messages; "" if that throws.
std::string describe(JSContextRef ctx, JSValueRef v);

class ValueConverter {
 public:
  // `objectKeys` is the engine's Object.keys and `objectPrototype` Object.prototype (or
  // nullptr), both kept by the caller.
  ValueConverter(JSContextRef ctx, JSObjectRef objectKeys, JSObjectRef objectPrototype = nullptr)
      : ctx_(ctx), objectKeys_(objectKeys), objectPrototype_(objectPrototype) {}

  // The value, or an invalid-argument Status whose message completes "argument 2 is ..." (for
  // a TypeError) when it cannot cross.
  platform::Result<script_bridge::Value> toValue(JSValueRef v);
  // The same, counting the values it makes together with those of the conversions before it
  // on this converter, so that the limit holds for all of them (a call's arguments).
  platform::Result<script_bridge::Value> toValueContinuing(JSValueRef v);
  JSValueRef toJS(const script_bridge::Value& v);

 private:
  platform::Status convert(JSValueRef v, script_bridge::Value& out, int depth);
  platform::Status convertArray(JSObjectRef obj, script_bridge::Value& out, int depth);
  platform::Status convertPlainObject(JSObjectRef obj, JSPropertyNameArrayRef names, script_bridge::Value& out,
                                      int depth);
  platform::Status convertObjectByKeys(JSValueRef v, JSObjectRef obj, script_bridge::Value& out, int depth);
  // The names of a plain object's own enumerable properties read directly from the engine,
  // or nullptr when the object is not plain and Object.keys has to be asked.
  JSPropertyNameArrayRef plainObjectKeys(JSObjectRef obj);
  // toJS a member at a time, for values that JSON text cannot carry exactly.
  JSValueRef toJSEach(const script_bridge::Value& v);

  JSContextRef ctx_;
  JSObjectRef objectKeys_;
  JSObjectRef objectPrototype_;
  bool prototypeChecked_ = false;  // Object.prototype was looked at in this conversion
  bool prototypeClean_ = false;    // ... and has no enumerable property
  std::vector<JSObjectRef> path_;  // objects being converted, to find cycles
  std::size_t values_ = 0;         // values produced by this conversion so far
};

}  // namespace vexari::runtime
