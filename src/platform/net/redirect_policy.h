// The one rule for following redirects, for whole loads and streams alike. Each hop is
// checked here before it is followed, at most kMaxRedirects of them; the loaders fetch only
// http and https, so a hop to another scheme fails when it is fetched whatever the policy.
//
// Values; safe from any thread.
#pragma once

#include <string>
#include <utility>

#include "platform/base/status.h"

namespace vexari::platform {

enum class RedirectPolicy {
  Any,             // to any address
  AnyHostSecure,   // to any http or https address, never from https to http: for media
  SameHostSecure,  // the same, and only to the same host (ports may differ): for code that
                   // will be run
};

// OK when `policy` lets a load of `from` follow a redirect to `to`; otherwise a refusal whose
// message says why ("a redirect to another host (<to>)").
Status checkRedirect(RedirectPolicy policy, const std::string& from, const std::string& to);

// True when `a` and `b` are on the same origin: scheme, host (without regard to letter case)
// and port, as the URL reader reads them; false when either does not parse.
bool sameOrigin(const std::string& a, const std::string& b);

// The hops of one load: the address it is at, and each redirect checked before it is
// followed.
class RedirectChain {
 public:
  static constexpr int kMaxRedirects = 10;

  RedirectChain(RedirectPolicy policy, std::string url) : policy_(policy), current_(std::move(url)) {}

  // The address of the current hop.
  const std::string& current() const { return current_; }

  // Moves on to `target` when the policy allows it and fewer than kMaxRedirects hops were
  // followed; otherwise a refusal ("refused a redirect to another host (<target>)", "refused
  // more than 10 redirects"), and the chain stays where it is.
  Status follow(const std::string& target);

 private:
  const RedirectPolicy policy_;
  std::string current_;
  int hops_ = 0;
};

}  // namespace vexari::platform
