// CryptoDataModule: the script layer's entry into the secure API envelope. Scripts hand it the
// two keys once, then every outgoing request's parameter map (signed and enciphered by
// SignatureGenerator) and every response map whose "data" entry SignTool deciphers. It also
// deciphers protected image files in place. Each method is a pass-through that fixes the
// shapes scripts send and get back:
//
//   callback forms      always (null, result) or (null, "error-ios-<method>")
//   iOSEncryptWithPromise   resolves with the signed parameter set itself
//   iOSDecryptWithPromise   resolves with (null, text), the list its callback form delivers
//   rejections          code "error-ios-...", a fixed message, and failureError()
//
// Threads: the module declares no queue, so the runtime runs its methods on a serial queue
// of its own, one at a time in call order. That queue is what serialises every use of the
// process-wide key slots of SignTool and SignatureGenerator; nothing here takes a lock.
// Every callback, resolve or reject is called once, on that queue, before the method returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "script_bridge/native_module.h"

namespace vexari::envelope {

class CryptoDataModule : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  // The error object of every rejection of this module.
  static script_bridge::ErrorObject failureError();

  // Hands the keys over in crossed order: appKey becomes the signing secret, encryptKey the
  // cipher key. Always reports success; a null key counts as the empty text.
  void initKeys(std::optional<std::string> encryptKey, std::optional<std::string> appKey,
                script_bridge::Callback callback);
  void iOSEncryptWith(script_bridge::Value jsondata, script_bridge::Callback callback);
  void iOSDecryptWith(script_bridge::Value jsondata, script_bridge::Callback callback);
  void iOSEncryptWithPromise(script_bridge::Value jsondata, script_bridge::Resolve resolve,
                             script_bridge::Reject reject);
  // Also prints the cipher text as one line on standard output.
  void iOSDecryptWithPromise(script_bridge::Value jsondata, script_bridge::Resolve resolve,
                             script_bridge::Reject reject);
  // `jsondata` is the path of a protected image file; resolves with (null, path).
  void getImageDataWithFileWithPromise(std::optional<std::string> jsondata, script_bridge::Resolve resolve,
                                       script_bridge::Reject reject);
};

}  // namespace vexari::envelope
