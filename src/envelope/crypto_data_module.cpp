/*
 * Adapts script-facing methods to the static SignatureGenerator and SignTool calls, binding each
 * exported signature text to a member. Inputs are normalised first: a non-map becomes the empty
 * map, and a response's "data" entry is reduced to text. The tool's optional answer then picks the
 * success shape or the fixed error text or rejection. SignTool::decrypt answers nothing until
 * initKeys has filled its key slot, so decryption fails before the keys are set.
 */
#include "envelope/crypto_data_module.h"

#include "envelope/sign_tool.h"
#include "envelope/signature_generator.h"
#include "envelope/value_text.h"

namespace vexari::envelope {

VEXARI_EXPORT_MODULE(CryptoDataModule)

namespace {

using script_bridge::Value;

// The text view of a response map's "data" entry: a text as it is, a number as its decimal
// text, a boolean as "true" or "false"; anything else, or no entry, is the empty text.
std::string dataText(const Value& response) {
  if (!response.is_object()) return {};
  const auto it = response.find("data");
  if (it == response.end()) return {};
  // A text is taken raw, because dump() would wrap it in JSON quotes; for {"data": 42}, dump()
  // gives "42" and for {"data": true} it gives "true".
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

// A list, null or scalar sent from script is signed as an empty parameter map rather than refused.
Value mapOrEmpty(Value v) {
  return v.is_object() ? std::move(v) : Value::object();
}

// The first element is always null, so failures reach the script as error text in the second
// element, never in the first.
Value callbackArguments(Value result) {
  return Value::array({nullptr, std::move(result)});
}

}  // namespace

// Each parameter tag in a signature text matches the member's parameter type: (string) is an
// optional text, (map) a Value, and (callback), (resolve) and (reject) the matching callables.
std::vector<script_bridge::MethodDescriptor> CryptoDataModule::exportedMethods() {
  using script_bridge::exportMethod;
  return {
      exportMethod("", "initKeys:(string)encryptKey :(string)appKey callback:(callback)callback",
                   &CryptoDataModule::initKeys),
      exportMethod("", "iOSEncryptWith:(map)jsondata callback:(callback)callback", &CryptoDataModule::iOSEncryptWith),
      exportMethod("", "iOSDecryptWith:(map)jsondata callback:(callback)callback", &CryptoDataModule::iOSDecryptWith),
      exportMethod("", "iOSEncryptWithPromise:(map)jsondata resolve:(resolve)resolve reject:(reject)reject",
                   &CryptoDataModule::iOSEncryptWithPromise),
      exportMethod("", "iOSDecryptWithPromise:(map)jsondata resolve:(resolve)resolve reject:(reject)reject",
                   &CryptoDataModule::iOSDecryptWithPromise),
      exportMethod("",
                   "getImageDataWithFileWithPromise:(string)jsondata resolve:(resolve)resolve reject:(reject)reject",
                   &CryptoDataModule::getImageDataWithFileWithPromise),
  };
}

script_bridge::ErrorObject CryptoDataModule::failureError() {
  return script_bridge::ErrorObject{"sadsa", 1, Value{{"a", "asd"}}};
}

void CryptoDataModule::initKeys(std::optional<std::string> encryptKey, std::optional<std::string> appKey,
                                script_bridge::Callback callback) {
  // A null key becomes the empty text. No check is made here: deriveKey accepts only 16, 24 or 32
  // characters, so a bad key surfaces later as failed encryption.
  const std::string cipherKey = encryptKey.value_or("");
  const std::string secret = appKey.value_or("");
  // Crossed on purpose: the signer keeps its first argument, the cipher tool its second.
  SignatureGenerator::initKeys(secret, cipherKey);
  SignTool::initKeys(secret, cipherKey);
  // Success is reported whatever the keys are.
  callback(callbackArguments(Value{{"result", "success"}, {"state", "init"}, {"data", Value::array({"初始化成功"})}}));
}

void CryptoDataModule::iOSEncryptWith(Value jsondata, script_bridge::Callback callback) {
  auto signedSet = SignatureGenerator::signWithParams(mapOrEmpty(std::move(jsondata)));
  callback(callbackArguments(signedSet ? std::move(*signedSet) : Value("error-ios-iOSEncryptWith")));
}

void CryptoDataModule::iOSDecryptWith(Value jsondata, script_bridge::Callback callback) {
  // With the keys set and no usable "data" entry, dataText gives "" and decrypt returns the empty
  // text, so the callback gets (null, "") and not the error text.
  auto text = SignTool::decrypt(dataText(jsondata));
  callback(callbackArguments(text ? Value(std::move(*text)) : Value("error-ios-iOSDecryptWith")));
}

void CryptoDataModule::iOSEncryptWithPromise(Value jsondata, script_bridge::Resolve resolve,
                                             script_bridge::Reject reject) {
  auto signedSet = SignatureGenerator::signWithParams(mapOrEmpty(std::move(jsondata)));
  if (signedSet) {
    resolve(std::move(*signedSet));
  } else {
    // The code, the message and failureError() are fixed; nothing says why signing failed.
    reject("error-ios-iOSEncryptWith", "没有加密事件", failureError());
  }
}

void CryptoDataModule::iOSDecryptWithPromise(Value jsondata, script_bridge::Resolve resolve,
                                             script_bridge::Reject reject) {
  const std::string cipherText = dataText(jsondata);
  // Printed before deciphering, so failing inputs are printed too.
  printLine(cipherText);
  auto text = SignTool::decrypt(cipherText);
  if (text) {
    resolve(callbackArguments(std::move(*text)));
  } else {
    reject("error-ios-iOSDecryptWith", "没有解密事件", failureError());
  }
}

void CryptoDataModule::getImageDataWithFileWithPromise(std::optional<std::string> jsondata,
                                                       script_bridge::Resolve resolve, script_bridge::Reject reject) {
  // A null path becomes "", which cannot be opened; SignTool logs the reason and answers nothing,
  // which leads to the rejection.
  auto path = SignTool::getImageDataWithFile(jsondata.value_or(""));
  if (path) {
    resolve(callbackArguments(std::move(*path)));
  } else {
    reject("error-ios-iOSDecryptWith", "没有解密事件", failureError());
  }
}

}  // namespace vexari::envelope
