// URL: the platform's one reader of URL texts, on libcurl's URL parser (CURLU), so that an
// address is read here exactly as the loader that fetches it will read it: IPv4 numbers in
// any form libcurl takes ("127.1", "0x7f.1", "2130706433") come out in dotted decimal, IPv6
// literals in their shortest form ("[0:0::1]" is "::1"), ports without leading zeros
// ("08998" is 8998), and percent-escapes in a host name decoded.
//
// Also here: the scheme of a text without reading the rest (for links and for refusing an
// address by its scheme before anything else), RFC 3986 reference resolution against a base
// address, and the strict form check for addresses handed to other programs.
//
// Values: immutable, safe to copy and to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/status.h"

namespace vexari::platform {

class URL {
 public:
  // `text` read as an absolute address "scheme://authority/path?query#fragment" (any
  // scheme; "file:///path" and "file:/path" too), as libcurl reads it. Fails (invalid
  // argument, with libcurl's reason) for a text without a scheme, with a space, a control
  // character or a NUL anywhere, with an authority that does not parse (a port that is not a
  // number below 65536, an unterminated or malformed IPv6 literal), or without "//" after a
  // scheme other than file ("mailto:a@b" has no authority and is not read here).
  static Result<URL> parse(std::string_view text);
  // `text` read as libcurl's transfers read an address handed to them, which is laxer than
  // parse(): a missing "//" or scheme is guessed, so "http:user@localhost:8998" is user
  // "http:user" at localhost port 8998. For checks of where a fetch would connect when
  // parse() refuses the text; the scheme is the one libcurl reads or guesses.
  static Result<URL> parseAsFetched(std::string_view text);
  // The same as parse(), as the media items take it: nothing when `text` does not parse.
  static std::optional<URL> URLWithString(std::string_view text);

  // The text the address was made from, unchanged.
  const std::string& absoluteString() const { return absoluteString_; }
  // The lower-case scheme ("https", "file").
  const std::string& scheme() const { return scheme_; }
  // The host as libcurl connects to it (see above), IPv6 literals without brackets, names in
  // the letter case written (compare them without regard to case); nothing when the address
  // has none ("file:///tmp/a.m3u8").
  const std::optional<std::string>& host() const { return host_; }
  // The port given, or the scheme's default (80 for http, 443 for https); nothing when
  // neither (an address without a host, a scheme libcurl has no default for).
  std::optional<int> port() const { return port_; }
  // The path as written (dot segments and percent-escapes kept); "/" for an address with an
  // empty path.
  const std::string& path() const { return path_; }
  // The query, without its "?"; nothing when the address has none.
  const std::optional<std::string>& query() const { return query_; }
  // The path and "?query": what follows the authority up to the fragment.
  std::string pathAndQuery() const { return query_ ? path_ + "?" + *query_ : path_; }

  // `reference` resolved against this address (RFC 3986 section 5): an absolute address as
  // it is, a network-path reference ("//cdn.example/a.ts") with this scheme, an absolute path
  // ("/v/a.ts") with this scheme and authority, a relative path merged with this path (dot
  // segments removed), a query or fragment alone replacing this one's. Fails like parse()
  // for a reference with a space or a control character, or whose result does not parse.
  Result<URL> resolve(std::string_view reference) const;

  // The scheme of `text` (RFC 3986: a letter, then letters, digits, "+", "-", "."; followed
  // by ":"), lower-cased, whatever follows it; nothing when it has none.
  static std::optional<std::string> schemeOf(std::string_view text);

  // True when `text` holds a byte that libcurl refuses anywhere in an address: a space, a
  // control character (NUL included) or DEL.
  static bool hasForbiddenByte(std::string_view text);

  // The strict form for addresses handed to other programs: a scheme, nothing but the
  // characters RFC 3986 allows in a URL (letters, digits, "-._~:/?#[]@!$&'()*+,;=" and "%"),
  // every "%" followed by two hexadecimal digits, and, when the scheme is followed by "//",
  // an authority that parse() takes. "mailto:a@b.example" passes; "https://a.example/%zz",
  // "https://a.example/é" and "https://a.example:port/" do not.
  static bool isStrictlyWellFormed(std::string_view text);

 private:
  URL() = default;
  static Result<URL> read(std::string_view text, unsigned flags);

  std::string absoluteString_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::string normalized_;  // libcurl's text of the address, the base for resolve()
};

}  // namespace vexari::platform
