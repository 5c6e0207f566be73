#include "runtime/modules/web_socket.h"

#include <netdb.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/formats/base64.h"
#include "platform/net/url.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(WebSocketModule)

using script_bridge::Value;

// Where a connection goes and what its opening request carries besides the key.
struct WebSocketModule::Endpoint {
  std::string host, port, target, hostHeader, extraHeaders;
  bool secure = false;
};

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// How long the server may take over each read of the opening (TLS and HTTP) handshake.
std::atomic<long long> gHandshakeTimeoutMs{10000};

timeval timevalOf(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}
constexpr std::size_t kMaxHandshakeBytes = 16 * 1024;

std::string base64(const unsigned char* bytes, std::size_t n) {
  return platform::base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

bool safeHeader(const std::string& s) {
  return s.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

struct WebSocketModule::Connection {
  double id = 0;
  std::atomic<int> fd{-1};  // set by the reader, shut down by the module's destructor
  SSL_CTX* tlsContext = nullptr;
  SSL* tls = nullptr;
  std::mutex writeMu;
  std::atomic<bool> closing{false};
  std::thread reader;

  ~Connection() {
    if (tls) SSL_free(tls);
    if (tlsContext) SSL_CTX_free(tlsContext);
    if (fd >= 0) ::close(fd);
  }

  bool writeAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const long n = tls ? SSL_write(tls, bytes.data() + done, static_cast<int>(bytes.size() - done))
                         : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads exactly n bytes; false at the end of the stream or an error.
  bool readExactly(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const long got =
          tls ? SSL_read(tls, out + done, static_cast<int>(n - done)) : ::recv(fd, out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }
  // One frame from the server, unmasked. `pending` is the size of the message the frame
  // continues; a message may not grow past kMaxMessageBytes. Returns why it could not be read.
  std::optional<std::string> readFrame(std::size_t pending, unsigned& opcode, bool& fin, std::string& payload) {
    unsigned char h[2];
    if (!readExactly(reinterpret_cast<char*>(h), 2)) return "the connection broke";
    fin = h[0] & 0x80;
    opcode = h[0] & 0x0F;
    std::uint64_t length = h[1] & 0x7F;
    if (length >= 126) {
      unsigned char ext[8];
      const int n = length == 126 ? 2 : 8;
      if (!readExactly(reinterpret_cast<char*>(ext), n)) return "the connection broke";
      length = 0;
      for (int i = 0; i < n; ++i) length = (length << 8) | ext[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (h[1] & 0x80 && !readExactly(reinterpret_cast<char*>(mask), 4)) return "the connection broke";
    if (length > kMaxMessageBytes || pending + length > kMaxMessageBytes)
      return "a WebSocket message larger than 64 MiB";
    payload.assign(length, '\0');
    if (length && !readExactly(payload.data(), length)) return "the connection broke";
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(mask[i % 4]);
    return std::nullopt;
  }
  std::optional<std::string> dial(const Endpoint& e);
  std::optional<std::string> handshake(const Endpoint& e, std::string& protocol);
  static std::string handshakeTimedOut();

  // One frame from the client: masked, as the protocol requires.
  bool sendFrame(unsigned opcode, const std::string& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    unsigned char mask[4];
    RAND_bytes(mask, sizeof mask);
    frame.append(reinterpret_cast<char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    std::lock_guard lock(writeMu);
    return writeAll(frame);
  }
};

std::vector<script_bridge::MethodDescriptor> WebSocketModule::exportedMethods() {
  using script_bridge::exportMethod;
  using script_bridge::exportMethodAcceptingAnyArguments;
  auto methods = emitterMethods<WebSocketModule>();
  methods.push_back(exportMethodAcceptingAnyArguments(
      "", "connect:(string)url protocols:(any)protocols options:(any)options socketID:(number)socketID",
      &WebSocketModule::connect));
  methods.push_back(exportMethod("", "send:(string)message forSocketID:(number)socketID", &WebSocketModule::send));
  methods.push_back(
      exportMethod("", "sendBinary:(string)base64String forSocketID:(number)socketID", &WebSocketModule::sendBinary));
  methods.push_back(exportMethod("", "ping:(number)socketID", &WebSocketModule::ping));
  methods.push_back(exportMethodAcceptingAnyArguments(
      "", "close:(number)code reason:(string)reason socketID:(number)socketID", &WebSocketModule::close));
  return methods;
}

WebSocketModule::~WebSocketModule() {
  std::map<double, std::shared_ptr<Connection>> all;
  {
    platform::MutexLock lock(mu_);
    all.swap(connections_);
  }
  for (auto& [id, c] : all) {
    c->closing = true;
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);  // the reader's read ends
  }
  for (auto& [id, c] : all) {
    if (c->reader.joinable()) c->reader.join();
  }
}

std::shared_ptr<WebSocketModule::Connection> WebSocketModule::find(std::optional<double> socketID) {
  platform::MutexLock lock(mu_);
  if (!socketID) return nullptr;
  auto it = connections_.find(*socketID);
  return it == connections_.end() ? nullptr : it->second;
}

namespace {

std::string headerLines(const Value& protocols, const Value& options) {
  std::string extra;
  if (options.is_object() && options.contains("headers") && options["headers"].is_object()) {
    for (auto it = options["headers"].begin(); it != options["headers"].end(); ++it) {
      if (!it.value().is_string()) continue;
      const std::string value = it.value().get<std::string>();
      if (!safeHeader(it.key()) || !safeHeader(value)) continue;
      // The script may name the origin (Metro's dev server checks it).
      extra += it.key() + ": " + value + "\r\n";
    }
  }
  if (protocols.is_array() && !protocols.empty()) {
    std::string list;
    for (const Value& p : protocols) {
      if (p.is_string() && safeHeader(p.get<std::string>())) list += (list.empty() ? "" : ", ") + p.get<std::string>();
    }
    if (!list.empty()) extra += "Sec-WebSocket-Protocol: " + list + "\r\n";
  }
  return extra;
}

std::optional<WebSocketModule::Endpoint> endpointFor(const std::string& urlText, const Value& protocols,
                                                     const Value& options) {
  auto url = platform::URL::parse(urlText);
  const std::string scheme = url.ok() ? url->scheme() : "";
  if (!url.ok() || (scheme != "ws" && scheme != "wss") || !url->host()) return std::nullopt;
  WebSocketModule::Endpoint e;
  e.secure = scheme == "wss";
  e.host = *url->host();
  if (e.host.size() > 2 && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
  e.port = url->port() ? std::to_string(*url->port()) : (e.secure ? "443" : "80");
  e.target = url->path();
  if (e.target.empty()) e.target = "/";
  if (auto query = url->query()) e.target += "?" + *query;
  e.hostHeader = *url->host() + (url->port() ? ":" + e.port : "");
  e.extraHeaders = headerLines(protocols, options);
  return e;
}

// The value of a header in a response head, or "" when it has none. `lowerHead` is the head
// in lower case; `name` is lower case and starts with "\r\n".
std::string headerValue(const std::string& head, const std::string& lowerHead, const std::string& name) {
  const auto at = lowerHead.find(name);
  if (at == std::string::npos) return "";
  const auto start = head.find_first_not_of(' ', at + name.size());
  if (start == std::string::npos) return "";
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string acceptFor(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64(digest, sizeof digest);
}

// A close frame's status code, or 1005 (none given).
int closeCode(const std::string& payload) {
  if (payload.size() < 2) return 1005;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

}  // namespace

// Connects the socket (and TLS for wss) to the first address of the host that answers.
// Returns why it could not, or nullopt.
std::optional<std::string> WebSocketModule::Connection::dial(const Endpoint& e) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &found) != 0 || !found) return "cannot resolve " + e.host;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    const timeval connecting = timevalOf(kConnectTimeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &connecting, sizeof connecting);
    if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      // A server that accepts and never answers holds the handshake only this long.
      const timeval handshake = timevalOf(std::chrono::milliseconds(gHandshakeTimeoutMs.load()));
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &handshake, sizeof handshake);
      fd = s;
    } else {
      ::close(s);
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return "cannot connect to " + e.host + ":" + e.port;
  if (!e.secure) return std::nullopt;
  tlsContext = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_default_verify_paths(tlsContext);
  SSL_CTX_set_verify(tlsContext, SSL_VERIFY_PEER, nullptr);
  tls = SSL_new(tlsContext);
  SSL_set_tlsext_host_name(tls, e.host.c_str());
  SSL_set1_host(tls, e.host.c_str());
  SSL_set_fd(tls, fd);
  errno = 0;
  if (SSL_connect(tls) != 1) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? handshakeTimedOut()
                                                   : "the TLS handshake with " + e.host + " failed";
  }
  return std::nullopt;
}

// The opening handshake. Sets `protocol` to the one the server chose; returns why the server
// refused, or nullopt.
std::optional<std::string> WebSocketModule::Connection::handshake(const Endpoint& e, std::string& protocol) {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  const std::string key = base64(nonce, sizeof nonce);
  const std::string request = "GET " + e.target + " HTTP/1.1\r\nHost: " + e.hostHeader +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n" + e.extraHeaders + "\r\n";
  if (!writeAll(request)) return "cannot send the WebSocket handshake";
  std::string head;
  char ch;
  while (head.size() < kMaxHandshakeBytes && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    errno = 0;
    if (!readExactly(&ch, 1)) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? handshakeTimedOut()
                                                     : "the server closed the connection during the handshake";
    }
    head.push_back(ch);
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    return "the server refused the WebSocket: " + head.substr(0, head.find("\r\n"));
  }
  std::string lower = head;
  for (char& x : lower) x = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
  if (headerValue(head, lower, "\r\nsec-websocket-accept:") != acceptFor(key)) {
    return "the server's WebSocket handshake does not answer this client's key";
  }
  protocol = headerValue(head, lower, "\r\nsec-websocket-protocol:");
  // Open: messages may be far apart, so reads wait as long as the connection lives.
  const timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return std::nullopt;
}

std::string WebSocketModule::Connection::handshakeTimedOut() {
  return "the server did not answer the WebSocket handshake within " + std::to_string(gHandshakeTimeoutMs.load()) +
         " ms";
}

void WebSocketModule::setHandshakeTimeout(std::chrono::milliseconds timeout) {
  gHandshakeTimeoutMs.store(timeout.count());
}

void WebSocketModule::forget(const std::shared_ptr<Connection>& c) {
  platform::MutexLock lock(mu_);
  if (auto it = connections_.find(c->id); it != connections_.end() && it->second == c) {
    it->second->reader.detach();  // the reader ends now; the connection goes with its last owner
    connections_.erase(it);
  }
}

void WebSocketModule::connect(std::optional<std::string> urlText, Value protocols, Value options,
                              std::optional<double> socketID) {
  const double id = socketID.value_or(-1);
  auto fail = [this, id](const std::string& why) {
    sendEventWithName("websocketFailed", {{"id", id}, {"message", why}});
  };
  if (!socketID || !urlText) return fail("a WebSocket needs an address and an id");
  auto endpoint = endpointFor(*urlText, protocols, options);
  if (!endpoint) return fail("not a WebSocket address (ws:// or wss://): " + *urlText);
  auto c = std::make_shared<Connection>();
  c->id = id;
  // The reader is made under the lock: it ends by taking itself out of the table (and
  // detaching its own thread object), which must not happen before that object is assigned.
  bool inUse = false;
  {
    platform::MutexLock lock(mu_);
    inUse = connections_.count(id) > 0;
    if (!inUse) {
      connections_[id] = c;
      c->reader = std::thread([this, c, e = std::move(*endpoint)] { run(c, e); });
    }
  }
  if (inUse) fail("WebSocket id " + std::to_string(static_cast<long long>(id)) + " is in use");
}

// A connection's own thread: opens it, reads it until it ends, and says how it ended.
void WebSocketModule::run(const std::shared_ptr<Connection>& c, const Endpoint& e) {
  std::string protocol;
  std::optional<std::string> why = c->dial(e);
  if (!why && c->closing) return forget(c);  // the module is going: no handshake to wait for
  if (!why) why = c->handshake(e, protocol);
  if (!why) {
    sendEventWithName("websocketOpen", {{"id", c->id}, {"protocol", protocol}});
    why = readMessages(*c);
  }
  if (why && !c->closing) sendEventWithName("websocketFailed", {{"id", c->id}, {"message", *why}});
  forget(c);
}

// Reads frames until the server closes (nullopt) or the connection breaks (why), sending a
// message event for each whole message and answering pings.
std::optional<std::string> WebSocketModule::readMessages(Connection& c) {
  std::string message;
  unsigned messageType = 0;
  for (;;) {
    unsigned opcode = 0;
    bool fin = false;
    std::string payload;
    if (auto why = c.readFrame(message.size(), opcode, fin, payload)) return why;
    if (opcode == 0x8) {
      if (!c.closing) c.sendFrame(0x8, payload.substr(0, 2));
      c.closing = true;
      const std::string reason = payload.size() > 2 ? payload.substr(2) : "";
      sendEventWithName("websocketClosed", {{"id", c.id}, {"code", closeCode(payload)}, {"reason", reason}});
      return std::nullopt;
    }
    if (opcode == 0x9) c.sendFrame(0xA, payload);
    if (opcode == 0x9 || opcode == 0xA) continue;
    if (opcode == 0x1 || opcode == 0x2) messageType = opcode;
    message += payload;
    if (!fin) continue;
    const bool text = messageType == 0x1;
    sendEventWithName(
        "websocketMessage",
        {{"id", c.id},
         {"type", text ? "text" : "binary"},
         {"data", text ? message : base64(reinterpret_cast<const unsigned char*>(message.data()), message.size())}});
    message.clear();
  }
}

void WebSocketModule::send(std::optional<std::string> message, std::optional<double> socketID) {
  if (auto c = find(socketID); c && message) c->sendFrame(0x1, *message);
}

void WebSocketModule::sendBinary(std::optional<std::string> data, std::optional<double> socketID) {
  auto bytes = data ? platform::base64Decode(*data) : std::nullopt;
  if (auto c = find(socketID); c && bytes) c->sendFrame(0x2, *bytes);
}

void WebSocketModule::ping(std::optional<double> socketID) {
  if (auto c = find(socketID)) c->sendFrame(0x9, "");
}

void WebSocketModule::close(std::optional<double> code, std::optional<std::string> reason,
                            std::optional<double> socketID) {
  auto c = find(socketID);
  if (!c || c->closing.exchange(true)) return;
  const int status = code && *code >= 1000 && *code < 5000 ? static_cast<int>(*code) : 1000;
  std::string payload{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
  payload += reason.value_or("").substr(0, 123);
  c->sendFrame(0x8, payload);  // the server's close frame ends the reader, which reports it
}

}  // namespace vexari::runtime
