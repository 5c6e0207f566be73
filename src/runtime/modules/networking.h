// Networking: the transport under React Native's fetch and XMLHttpRequest, on libcurl.
//
//   sendRequest({method, url, headers, data, responseType, incrementalUpdates, timeout}, callback)
//     answers the request's id through `callback` at once, then loads in the background and
//     sends, as events whose body is a list starting with the id:
//       didReceiveNetworkResponse        [id, status, headers, responseURL]
//       didReceiveNetworkIncrementalData [id, text, loaded, total]   (incrementalUpdates, text)
//       didReceiveNetworkDataProgress    [id, loaded, total]         (incrementalUpdates, other)
//       didReceiveNetworkData            [id, text or base64]        (the whole body otherwise)
//       didCompleteNetworkResponse       [id, error or null, timedOut]
//   abortRequest(id)   ends a load; its completion says "Request aborted".
//   clearCookies(callback)  no cookie store is kept: answers [true].
//
// `data` is {string}, {base64}, {uri} (a local file) or {formData: [{fieldName, string |
// uri, headers, type, name}]} (multipart/form-data); `timeout` is in ms (0: none). Only http
// and https are fetched, also on redirects; bodies are decoded (gzip, deflate, br); a header
// field that holds a line break is not sent. A response body is text when responseType is
// "text" or "" (as UTF-8; a byte that is not UTF-8 reads as U+FFFD) and base64 otherwise.
//
// Threads: the methods run on the module's own queue; each load runs on a queue of its own
// (the foundation's worker pool), so slow servers hold up nothing else; events are sent from
// there, in order per request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/modules/event_emitter_module.h"

namespace vexari::runtime {

class Networking : public EventEmitterModule {
 public:
  // Bodies larger than this fail the request (a text of this size in the script is already
  // more than an app can use).
  static constexpr std::size_t kMaxResponseBytes = std::size_t{256} << 20;
  static constexpr std::size_t kMaxUploadBytes = std::size_t{256} << 20;

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  // Ends the loads under way and waits for them (each notices within a moment).
  ~Networking() override;

  void sendRequest(script_bridge::Value query, script_bridge::Callback callback);
  void abortRequest(std::optional<double> requestId);
  void clearCookies(script_bridge::Callback callback) { callback(script_bridge::Value::array({true})); }

  struct Load;  // one request, from sendRequest to its completion

 private:
  // Reads the script's request into `load`; returns why it cannot be sent, or nullopt.
  static std::optional<std::string> readRequest(const script_bridge::Value& query, Load& load);
  void run(const std::shared_ptr<Load>& load);
  void respond(Load& load);
  std::size_t receive(Load& load, const char* data, std::size_t n);
  void finish(Load& load, int curlCode, const char* errorBuffer);

  std::mutex mu_;
  std::condition_variable loadEnded_;
  double nextId_ = 1;
  std::map<double, std::shared_ptr<Load>> loads_;  // under mu_
};

}  // namespace vexari::runtime
