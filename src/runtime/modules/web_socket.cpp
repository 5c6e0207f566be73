#include "runtime/modules/web_socket.h"

#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/net/url.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(WebSocketModule)

using script_bridge::Value;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxHandshakeBytes = 16 * 1024;

std::string base64(const unsigned char* bytes, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

std::optional<std::string> unbase64(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (!in.empty() && in.back() == '=') --size;
  if (in.size() >= 2 && in[in.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

bool safeHeader(const std::string& s) {
  return s.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

struct WebSocketModule::Connection {
  double id = 0;
  int fd = -1;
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
      const long got = tls ? SSL_read(tls, out + done, static_cast<int>(n - done)) : ::recv(fd, out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }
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
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  if (!socketID) return nullptr;
  auto it = connections_.find(*socketID);
  return it == connections_.end() ? nullptr : it->second;
}

void WebSocketModule::connect(std::optional<std::string> urlText, Value protocols, Value options,
                              std::optional<double> socketID) {
  const double id = socketID.value_or(-1);
  auto fail = [this, id](const std::string& why) {
    sendEventWithName("websocketFailed", {{"id", id}, {"message", why}});
  };
  if (!socketID || !urlText) return fail("a WebSocket needs an address and an id");
  auto url = platform::URL::parse(*urlText);
  const std::string scheme = url.ok() ? url->scheme() : "";
  if (!url.ok() || (scheme != "ws" && scheme != "wss") || !url->host()) {
    return fail("not a WebSocket address (ws:// or wss://): " + *urlText);
  }
  auto c = std::make_shared<Connection>();
  c->id = id;
  {
    std::lock_guard lock(mu_);
    if (connections_.count(id)) return fail("WebSocket id " + std::to_string(static_cast<long long>(id)) + " is in use");
    connections_[id] = c;
  }
  std::string host = *url->host();
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = url->port() ? std::to_string(*url->port()) : (scheme == "wss" ? "443" : "80");
  std::string target = url->path();
  if (target.empty()) target = "/";
  if (auto query = url->query()) target += "?" + *query;
  std::string hostHeader = *url->host() + (url->port() ? ":" + port : "");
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
  const bool secure = scheme == "wss";
  c->reader = std::thread([this, c, host, port, target, hostHeader, extra, secure] {
    auto failed = [&](const std::string& why) {
      if (!c->closing) sendEventWithName("websocketFailed", {{"id", c->id}, {"message", why}});
      std::lock_guard lock(mu_);
      if (auto it = connections_.find(c->id); it != connections_.end() && it->second == c) {
        it->second->reader.detach();  // this thread ends now; the connection goes with the last owner
        connections_.erase(it);
      }
    };
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
      return failed("cannot resolve " + host);
    }
    for (addrinfo* a = found; a && c->fd < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      timeval tv{static_cast<long>(kConnectTimeout.count()), 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        c->fd = fd;
      } else {
        ::close(fd);
      }
    }
    freeaddrinfo(found);
    if (c->fd < 0) return failed("cannot connect to " + host + ":" + port);
    if (secure) {
      c->tlsContext = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_default_verify_paths(c->tlsContext);
      SSL_CTX_set_verify(c->tlsContext, SSL_VERIFY_PEER, nullptr);
      c->tls = SSL_new(c->tlsContext);
      SSL_set_tlsext_host_name(c->tls, host.c_str());
      SSL_set1_host(c->tls, host.c_str());
      SSL_set_fd(c->tls, c->fd);
      if (SSL_connect(c->tls) != 1) return failed("the TLS handshake with " + host + " failed");
    }
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    const std::string key = base64(nonce, sizeof nonce);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
    if (!c->writeAll(request)) return failed("cannot send the WebSocket handshake");
    std::string head;
    char ch;
    while (head.size() < kMaxHandshakeBytes && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
      if (!c->readExactly(&ch, 1)) return failed("the server closed the connection during the handshake");
      head.push_back(ch);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      return failed("the server refused the WebSocket: " + head.substr(0, head.find("\r\n")));
    }
    const std::string expected = [&] {
      const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
      return base64(digest, sizeof digest);
    }();
    std::string lower = head;
    for (char& x : lower) x = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
    const auto acceptAt = lower.find("\r\nsec-websocket-accept:");
    std::string accept;
    if (acceptAt != std::string::npos) {
      const auto start = head.find_first_not_of(' ', acceptAt + 23);
      accept = head.substr(start, head.find("\r\n", start) - start);
    }
    if (accept != expected) return failed("the server's WebSocket handshake does not answer this client's key");
    std::string protocol;
    if (const auto at = lower.find("\r\nsec-websocket-protocol:"); at != std::string::npos) {
      const auto start = head.find_first_not_of(' ', at + 25);
      protocol = head.substr(start, head.find("\r\n", start) - start);
    }
    sendEventWithName("websocketOpen", {{"id", c->id}, {"protocol", protocol}});

    std::string message;
    unsigned messageType = 0;
    for (;;) {
      unsigned char h[2];
      if (!c->readExactly(reinterpret_cast<char*>(h), 2)) return failed("the connection broke");
      const bool fin = h[0] & 0x80;
      const unsigned opcode = h[0] & 0x0F;
      std::uint64_t length = h[1] & 0x7F;
      if (length >= 126) {
        unsigned char ext[8];
        const int n = length == 126 ? 2 : 8;
        if (!c->readExactly(reinterpret_cast<char*>(ext), n)) return failed("the connection broke");
        length = 0;
        for (int i = 0; i < n; ++i) length = (length << 8) | ext[i];
      }
      unsigned char mask[4] = {0, 0, 0, 0};
      if (h[1] & 0x80 && !c->readExactly(reinterpret_cast<char*>(mask), 4)) return failed("the connection broke");
      if (length > kMaxMessageBytes || message.size() + length > kMaxMessageBytes) {
        return failed("a WebSocket message larger than 64 MiB");
      }
      std::string payload(length, '\0');
      if (length && !c->readExactly(payload.data(), length)) return failed("the connection broke");
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(mask[i % 4]);
      if (opcode == 0x8) {
        const int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                    static_cast<unsigned char>(payload[1])
                                              : 1005;
        const std::string reason = payload.size() > 2 ? payload.substr(2) : "";
        if (!c->closing) c->sendFrame(0x8, payload.substr(0, 2));
        c->closing = true;
        sendEventWithName("websocketClosed", {{"id", c->id}, {"code", code}, {"reason", reason}});
        std::lock_guard lock(mu_);
        if (auto it = connections_.find(c->id); it != connections_.end() && it->second == c) {
          it->second->reader.detach();
          connections_.erase(it);
        }
        return;
      }
      if (opcode == 0x9) {
        c->sendFrame(0xA, payload);
        continue;
      }
      if (opcode == 0xA) continue;
      if (opcode == 0x1 || opcode == 0x2) messageType = opcode;
      message += payload;
      if (!fin) continue;
      if (messageType == 0x1) {
        sendEventWithName("websocketMessage", {{"id", c->id}, {"type", "text"}, {"data", message}});
      } else {
        sendEventWithName("websocketMessage",
                          {{"id", c->id},
                           {"type", "binary"},
                           {"data", base64(reinterpret_cast<const unsigned char*>(message.data()), message.size())}});
      }
      message.clear();
    }
  });
}

void WebSocketModule::send(std::optional<std::string> message, std::optional<double> socketID) {
  if (auto c = find(socketID); c && message) c->sendFrame(0x1, *message);
}

void WebSocketModule::sendBinary(std::optional<std::string> data, std::optional<double> socketID) {
  auto bytes = data ? unbase64(*data) : std::nullopt;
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
