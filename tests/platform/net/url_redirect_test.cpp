// The one redirect rule, for whole loads and event-loop transfers, against real loopback
// origins.
// 127.0.0.1, 127.0.0.2 and "localhost" are three different hosts to the rule, even though all
// reach this machine.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/http_server/event_loop.h"
#include "platform/http_server/url_transfer.h"
#include "platform/net/url_loading.h"

namespace vexari::platform {
namespace {

// A cpp-httplib server on `host` and a free port, listening until destroyed.
class Origin {
 public:
  // The port is bound in the constructor so that URLs can be built and routes added before start()
  // runs the listening thread.
  explicit Origin(const std::string& host) : host_(host) {
    server_.set_keep_alive_max_count(1);  // so that stop() need not wait out a kept-alive connection
    port_ = server_.bind_to_any_port(host);
  }
  // Stopping first makes listen_after_bind return, so the join below can finish.
  ~Origin() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path) const { return "http://" + host_ + ":" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  std::string host_;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
};

// What a URLTransfer of `request` on the event loop came to: its end, its body, its final address.
struct Transferred {
  Status status;
  std::string body;
  std::string url;
};

// The transfer is started on the first event loop's own context, and the calling thread blocks on
// the future until onEnd fulfils it.
Transferred transfer(const URLRequest& request) {
  std::promise<Transferred> done;
  EventLoop& loop = *EventLoop::all().front();
  boost::asio::post(loop.context(), [&] {
    auto result = std::make_shared<Transferred>();
    // The shared holder keeps the URLTransfer alive between callbacks; onEnd resets it once the
    // transfer has ended.
    auto holder = std::make_shared<std::shared_ptr<URLTransfer>>();
    URLTransfer::Events events;
    // The transfer's address is read when the response arrives, so it is the address after every
    // followed redirect.
    events.onResponse = [result, holder] { result->url = (*holder)->url(); };
    events.onData = [result](std::string_view data) {
      result->body.append(data);
      return true;
    };
    events.onEnd = [result, holder, &done](Status status) {
      result->status = std::move(status);
      holder->reset();
      done.set_value(*result);
    };
    *holder = URLTransfer::start(loop, request, std::move(events));
  });
  return done.get_future().get();
}

// cpp-httplib's set_redirect answers with 302 and the given Location by default.
void redirectTo(httplib::Server& server, const std::string& path, const std::string& location) {
  server.Get(path, [location](const httplib::Request&, httplib::Response& res) { res.set_redirect(location); });
}

TEST(RedirectPolicy, CodeFollowsOnlySameHostRedirectsAgainstRealOrigins) {
  Origin a("127.0.0.1"), samePort("127.0.0.1"), otherHost("127.0.0.2");
  ASSERT_GT(a.port(), 0);
  ASSERT_GT(samePort.port(), 0);
  ASSERT_GT(otherHost.port(), 0) << "127.0.0.2 must be usable on the loopback interface";
  std::atomic<int> otherHostHits{0};
  a.server().Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("A", "text/plain"); });
  samePort.server().Get("/final",
                        [](const httplib::Request&, httplib::Response& res) { res.set_content("A2", "text/plain"); });
  otherHost.server().Get("/final", [&](const httplib::Request&, httplib::Response& res) {
    ++otherHostHits;
    res.set_content("B", "text/plain");
  });
  redirectTo(a.server(), "/relative", "/final");
  // /twice takes two hops, /twice to /relative to /final, and /loop points at itself, so only the
  // redirect limit can end it.
  redirectTo(a.server(), "/twice", "/relative");
  redirectTo(a.server(), "/other-port", samePort.url("/final"));
  redirectTo(a.server(), "/other-host", otherHost.url("/final"));
  redirectTo(a.server(), "/by-name", "http://localhost:" + std::to_string(a.port()) + "/final");
  redirectTo(a.server(), "/loop", "/loop");
  a.start();
  samePort.start();
  otherHost.start();

  struct Case {
    const char* path;
    RedirectPolicy policy;
    std::string body;   // expected body, or empty when the load must fail
    std::string error;  // expected error when it fails
  };
  const Case cases[] = {
      {"/relative", RedirectPolicy::SameHostSecure, "A", ""},
      {"/twice", RedirectPolicy::SameHostSecure, "A", ""},
      {"/other-port", RedirectPolicy::SameHostSecure, "A2", ""},
      {"/other-host", RedirectPolicy::SameHostSecure, "",
       "refused a redirect to another host (" + otherHost.url("/final") + ")"},
      {"/by-name", RedirectPolicy::SameHostSecure, "",
       "refused a redirect to another host (http://localhost:" + std::to_string(a.port()) + "/final)"},
      {"/loop", RedirectPolicy::SameHostSecure, "", "refused more than 10 redirects"},
      {"/other-host", RedirectPolicy::Any, "B", ""},
      {"/other-host", RedirectPolicy::AnyHostSecure, "B", ""},
      {"/loop", RedirectPolicy::Any, "", "refused more than 10 redirects"},
  };
  for (const auto& c : cases) {
    // The policy is printed as its integer value, because the enum has no text form here.
    SCOPED_TRACE(std::string(c.path) + " (policy " + std::to_string(static_cast<int>(c.policy)) + ")");
    URLRequest request;
    request.url = a.url(c.path);
    // The generous timeout keeps a slow machine from turning a refusal case into a timeout error.
    request.timeout = std::chrono::seconds(20);
    request.redirects = c.policy;
    const auto response = sendSynchronousRequest(request);
    // An empty expected body marks a case that must fail with exactly the given message.
    if (c.body.empty()) {
      EXPECT_FALSE(response.ok());
      EXPECT_EQ(response.status().message(), c.error);
    } else {
      ASSERT_TRUE(response.ok()) << response.status().message();
      EXPECT_EQ(response->statusCode, 200);
      EXPECT_EQ(response->body, c.body);
      // Only the path is compared, since the final host and port differ between the /relative and
      // /other-port cases.
      EXPECT_EQ(response->url.substr(response->url.size() - 6), "/final");
    }
    // A transfer follows the very same rule.
    const Transferred streamed = transfer(request);
    if (c.body.empty()) {
      EXPECT_FALSE(streamed.status.ok());
      EXPECT_EQ(streamed.status.message(), c.error);
    } else {
      ASSERT_TRUE(streamed.status.ok()) << streamed.status.message();
      EXPECT_EQ(streamed.body, c.body);
      EXPECT_EQ(streamed.url, response->url);
    }
  }
  // Two cases allow another host, Any and AnyHostSecure on /other-host, and each is run as a whole
  // load and as a transfer, so the counter is 2 × 2 = 4.
  EXPECT_EQ(otherHostHits.load(), 4);  // only the loads that allow any host got there
}

// checkRedirect is called directly with address pairs, with no server, so refusals are compared as
// bare texts without the "refused" prefix the loads add.
TEST(RedirectPolicy, SchemesAndHostsAsTheRuleSeesThem) {
  struct Case {
    const char* from;
    const char* to;
    std::string refusal;
  };
  // An empty refusal means that the same-host secure rule lets the redirect through.
  const Case cases[] = {
      {"https://dev.example:8081/a", "https://dev.example:9000/b", ""},
      {"http://dev.example/a", "https://dev.example/b", ""},  // upgrading is fine
      {"http://DEV.example/a", "http://dev.EXAMPLE/b", ""},   // host names ignore case
      {"https://dev.example/a", "http://dev.example/b", "a redirect from https to http (http://dev.example/b)"},
      {"http://127.0.0.1:1/a", "http://[::1]:1/a", "a redirect to another host (http://[::1]:1/a)"},
      {"http://dev.example/a", "http://dev.example.evil/a", "a redirect to another host (http://dev.example.evil/a)"},
      {"http://dev.example/a", "http://dev.example@evil/a", "a redirect to another host (http://dev.example@evil/a)"},
      {"http://dev.example/a", "not a url", "a redirect to an address that does not parse (not a url)"},
      {"http://dev.example/a", "ftp://dev.example/b",
       "a redirect to an address that is not http or https (ftp://dev.example/b)"},
      {"http://127.0.0.1/a", "http://127.1/b", ""},  // one host, as libcurl reads it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkRedirect(RedirectPolicy::SameHostSecure, c.from, c.to).message(), c.refusal)
        << c.from << " -> " << c.to;
    // The Any policy refuses nothing, not even a downgrade, an address that does not parse, or an
    // ftp address.
    EXPECT_EQ(checkRedirect(RedirectPolicy::Any, c.from, c.to).message(), "");
    // Any host, secure: the same as the same-host rule, but another host is no reason to refuse.
    const std::string anyHost = c.refusal.rfind("a redirect to another host", 0) == 0 ? "" : c.refusal;
    EXPECT_EQ(checkRedirect(RedirectPolicy::AnyHostSecure, c.from, c.to).message(), anyHost)
        << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace vexari::platform
