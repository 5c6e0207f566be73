/*
 * Checks exported method signatures and builds their descriptors. parseSignature splits a
 * signature such as "seek:(number)tag to:(number)seconds" into a selector, argument types and
 * argument names. describe then checks that against the C++ method's parameter count and
 * per-parameter type tests, and decides from the trailing types whether the method is plain,
 * callback or promise. Any mismatch prints a message on stderr and aborts the process. argTypeName
 * and argTypeFromName map each type to the word used in signatures.
 */
#include "script_bridge/method_descriptor.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace vexari::script_bridge {

std::string_view argTypeName(ArgType t) {
  switch (t) {
    case ArgType::String:
      return "string";
    case ArgType::Number:
      return "number";
    case ArgType::Boolean:
      return "boolean";
    case ArgType::Map:
      return "map";
    case ArgType::Array:
      return "array";
    case ArgType::Any:
      return "any";
    case ArgType::Callback:
      return "callback";
    case ArgType::Resolve:
      return "resolve";
    case ArgType::Reject:
      return "reject";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::size_t MethodDescriptor::valueArgCount() const {
  switch (form) {
    case Form::Plain:
      return argTypes.size();
    case Form::Callback:
      // Callback form drops the trailing callback, and Promise form drops the trailing resolve and
      // reject. Three types in promise form leave one value argument.
      return argTypes.size() - 1;
    case Form::Promise:
      return argTypes.size() - 2;
  }
  return argTypes.size();
}

namespace {

bool isIdentifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::optional<ArgType> argTypeFromName(std::string_view name) {
  // A linear search over all nine types through argTypeName, so the two mappings stay in step.
  for (ArgType t : {ArgType::String, ArgType::Number, ArgType::Boolean, ArgType::Map, ArgType::Array, ArgType::Any,
                    ArgType::Callback, ArgType::Resolve, ArgType::Reject}) {
    if (argTypeName(t) == name) return t;
  }
  return std::nullopt;
}

}  // namespace

platform::Result<ParsedSignature> parseSignature(std::string_view signature) {
  auto fail = [&](const std::string& why) -> platform::Result<ParsedSignature> {
    return platform::Status::invalidArgument("signature \"" + std::string(signature) + "\": " + why);
  };
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < signature.size();) {
    while (i < signature.size() && std::isspace(static_cast<unsigned char>(signature[i]))) ++i;
    std::size_t j = i;
    while (j < signature.size() && !std::isspace(static_cast<unsigned char>(signature[j]))) ++j;
    if (j > i) tokens.push_back(signature.substr(i, j - i));
    i = j;
  }
  if (tokens.empty()) return fail("is empty");

  ParsedSignature out;
  // A lone token without a colon is a method with no arguments: "reload" gives selector "reload"
  // and no types.
  if (tokens.size() == 1 && tokens[0].find(':') == std::string_view::npos) {
    if (!isIdentifier(tokens[0])) return fail("is not a method name");
    out.selector = std::string(tokens[0]);
    return out;
  }
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    std::string_view tok = tokens[k];
    const auto colon = tok.find(':');
    if (colon == std::string_view::npos) return fail("piece \"" + std::string(tok) + "\" has no colon");
    std::string_view piece = tok.substr(0, colon);
    // Only the first piece must be a name; later pieces may be empty, so "a:(number)x :(number)y"
    // gives selector "a::".
    if (k == 0 ? !isIdentifier(piece) : (!piece.empty() && !isIdentifier(piece))) {
      return fail("bad selector piece \"" + std::string(piece) + "\"");
    }
    std::string_view rest = tok.substr(colon + 1);
    const auto close = rest.find(')');
    if (rest.empty() || rest[0] != '(' || close == std::string_view::npos) {
      return fail("argument \"" + std::string(rest) + "\" lacks a (type)");
    }
    // For "(string)uri", close is 7, so the type is "string" and the name is "uri"; all text after
    // ")" is the name.
    auto type = argTypeFromName(rest.substr(1, close - 1));
    if (!type) return fail("unknown type \"" + std::string(rest.substr(1, close - 1)) + "\"");
    std::string_view name = rest.substr(close + 1);
    if (!isIdentifier(name)) return fail("bad argument name \"" + std::string(name) + "\"");
    out.selector.append(piece);
    out.selector.push_back(':');
    out.types.push_back(*type);
    out.names.emplace_back(name);
  }
  return out;
}

namespace detail {

MethodDescriptor describe(std::string jsName, std::string_view signature, bool (*accepts[])(ArgType),
                          std::size_t paramCount) {
  auto die = [&](const std::string& why) {
    std::fprintf(stderr, "vexari: invalid exported method: %s\n", why.c_str());
    std::abort();
  };
  auto parsed = parseSignature(signature);
  if (!parsed) die(parsed.status().message());
  // Counting before any indexing also keeps accepts[i] within the parameters checked below.
  if (parsed->types.size() != paramCount) {
    die("signature \"" + std::string(signature) + "\" names " + std::to_string(parsed->types.size()) +
        " arguments but the method takes " + std::to_string(paramCount));
  }
  MethodDescriptor d;
  d.argTypes = parsed->types;
  const auto& types = d.argTypes;
  const std::size_t n = types.size();
  // A trailing callback wins. Otherwise a trailing resolve then reject makes a promise, and any
  // other ending leaves the form as default-constructed.
  if (n >= 1 && types[n - 1] == ArgType::Callback) {
    d.form = MethodDescriptor::Form::Callback;
  } else if (n >= 2 && types[n - 2] == ArgType::Resolve && types[n - 1] == ArgType::Reject) {
    d.form = MethodDescriptor::Form::Promise;
  }
  // Completion types before the trailing ones are refused. For example, [callback, resolve,
  // reject] is a promise whose one value argument is a callback, so it aborts.
  for (std::size_t i = 0; i < d.valueArgCount(); ++i) {
    if (types[i] == ArgType::Callback || types[i] == ArgType::Resolve || types[i] == ArgType::Reject) {
      die("signature \"" + std::string(signature) + "\": completion functions must come last");
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!accepts[i](types[i])) {
      die("signature \"" + std::string(signature) + "\": argument " + std::to_string(i + 1) + " is declared " +
          std::string(argTypeName(types[i])) + " but the C++ parameter does not take that type");
    }
  }
  d.selector = parsed->selector;
  // With no jsName, the selector up to its first colon is used: "play:resolve:reject:" gives
  // "play", and "reload" stays whole.
  d.jsName = jsName.empty() ? d.selector.substr(0, d.selector.find(':')) : std::move(jsName);
  d.signature = std::string(signature);
  d.argNames = parsed->names;
  return d;
}

void requireValueArgumentsOnly(const MethodDescriptor& d) {
  // Any callback or promise form aborts, so a synchronous method can take only value arguments.
  if (d.form != MethodDescriptor::Form::Plain) {
    std::fprintf(stderr,
                 "vexari: invalid exported method: signature \"%s\": a synchronous method returns its value "
                 "and takes no callback or promise\n",
                 d.signature.c_str());
    std::abort();
  }
}

}  // namespace detail

}  // namespace vexari::script_bridge
