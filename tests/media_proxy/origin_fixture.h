// A real HTTP origin on an ephemeral loopback port, for tests of the media proxy: routes by
// path, records every request it receives, and lets a test hold an answer until it says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <httplib.h>

#include "support/test_support.h"  // Gate

namespace vexari::testing {

class Origin {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Seen {
    std::string method;
    std::string target;
    httplib::Headers headers;
    int remotePort = -1;
  };

  // A handler that sets this header gets its answer sent without a Content-Type field.
  static constexpr const char* kOmitContentType = "X-Test-Omit-Content-Type";

  Origin() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The library lets an idle connection linger this long even after stop(); the proxy's
    // connection stays idle here after each test.
    server_.set_keep_alive_timeout(1);
    server_.set_keep_alive_max_count(1000);  // the library closes after 5 requests otherwise
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{req.method, req.target, req.headers, req.remote_port});
        auto it = routes_.find(req.path);
        if (it != routes_.end()) handler = it->second;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
        res.set_content("no such thing", "text/plain");
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.has_header(kOmitContentType)) {
        res.headers.erase(kOmitContentType);
        res.headers.erase("Content-Type");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.deepenBacklog();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Origin() {
    server_.stop();
    thread_.join();
  }

  void route(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(handler);
  }
  void serve(const std::string& path, std::string body, std::string type, int status = 200) {
    route(path, [body, type, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }

  int port() const { return port_; }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Listens with a deeper accept queue than the library's 5, for many proxy workers at once.
  struct Server : httplib::Server {
    void deepenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
  };
  Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
};

}  // namespace vexari::testing
