// WebSocketModule: React Native's WebSocket on this desktop, a client of RFC 6455 over TCP
// (ws://) or TLS checked against the system's certificates (wss://).
//
//   connect(url, protocols, {headers}, id)   opens; then websocketOpen {id, protocol}
//   send(text, id)  sendBinary(base64, id)  ping(id)
//   close(code, reason, id)                  the closing handshake; then websocketClosed
// Events: websocketMessage {id, type: "text" | "binary", data (text, or base64)},
// websocketClosed {id, code, reason}, websocketFailed {id, message} (a connection that could
// not open, or broke). Messages are at most 64 MiB; a larger one fails the connection.
//
// Threads: the methods run on the module's own queue; each connection reads on a thread of
// its own and sends its events from there; writes are serialised per connection.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/mutex.h"
#include "runtime/modules/event_emitter_module.h"

namespace vexari::runtime {

class WebSocketModule : public EventEmitterModule {
 public:
  static constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  // Ends every connection and waits for their threads.
  ~WebSocketModule() override;

  // How long the server may take over each read of the opening handshake (10 s unless set);
  // a connection whose server does not answer in time fails. For every connection opened
  // after the call.
  static void setHandshakeTimeout(std::chrono::milliseconds timeout);

  void connect(std::optional<std::string> url, script_bridge::Value protocols, script_bridge::Value options,
               std::optional<double> socketID);
  void send(std::optional<std::string> message, std::optional<double> socketID);
  void sendBinary(std::optional<std::string> base64, std::optional<double> socketID);
  void ping(std::optional<double> socketID);
  void close(std::optional<double> code, std::optional<std::string> reason, std::optional<double> socketID);

  struct Connection;
  struct Endpoint;  // where a connection goes

 private:
  std::shared_ptr<Connection> find(std::optional<double> socketID);
  // Drops the connection from the table (its reader thread is ending).
  void forget(const std::shared_ptr<Connection>& c);
  std::optional<std::string> readMessages(Connection& c);
  void run(const std::shared_ptr<Connection>& c, const Endpoint& e);

  platform::Mutex mu_;
  std::map<double, std::shared_ptr<Connection>> connections_ VEXARI_GUARDED_BY(mu_);
};

}  // namespace vexari::runtime
