/*
 * Applies a RedirectPolicy to one hop by reading both addresses with URL::parse, and
 * RedirectChain::follow runs that check before it counts the hop and moves its current address, so
 * a refused hop leaves the chain where it was.
 */
#include "platform/net/redirect_policy.h"

#include "platform/net/header_fields.h"
#include "platform/net/url.h"

namespace vexari::platform {

Status checkRedirect(RedirectPolicy policy, const std::string& from, const std::string& to) {
  // Any returns before anything is parsed, so under it even a target that does not parse is
  // allowed.
  if (policy == RedirectPolicy::Any) return Status();
  const Result<URL> a = URL::parse(from);
  const Result<URL> b = URL::parse(to);
  if (!a || !b) return Status::invalidArgument("a redirect to an address that does not parse (" + to + ")");
  if (b->scheme() != "http" && b->scheme() != "https") {
    return Status::permissionDenied("a redirect to an address that is not http or https (" + to + ")");
  }
  if (policy == RedirectPolicy::SameHostSecure && !equalsIgnoringCase(a->host().value_or(""), b->host().value_or(""))) {
    return Status::permissionDenied("a redirect to another host (" + to + ")");
  }
  // Both secure policies reach this check: http to https passes, https to http does not.
  if (a->scheme() == "https" && b->scheme() != "https") {
    return Status::permissionDenied("a redirect from https to " + b->scheme() + " (" + to + ")");
  }
  return Status();
}

bool sameOrigin(const std::string& a, const std::string& b) {
  const Result<URL> x = URL::parse(a);
  const Result<URL> y = URL::parse(b);
  return x && y && x->scheme() == y->scheme() && equalsIgnoringCase(x->host().value_or(""), y->host().value_or("")) &&
         x->port() == y->port();
}

Status RedirectChain::follow(const std::string& target) {
  if (const Status allowed = checkRedirect(policy_, current_, target); !allowed.ok()) {
    return Status::permissionDenied("refused " + allowed.message());
  }
  // The hop is counted only after it is checked: with kMaxRedirects 10, hops_ goes from 0 to 10
  // over ten hops, and the eleventh is refused.
  if (hops_ == kMaxRedirects)
    return Status::tooLarge("refused more than " + std::to_string(kMaxRedirects) + " redirects");
  ++hops_;
  current_ = target;
  return Status();
}

}  // namespace vexari::platform
