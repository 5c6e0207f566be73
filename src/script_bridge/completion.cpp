/*
 * Implements the settle-once handles: Callback, Resolve and Reject each fill a Settlement and pass
 * it to a shared Completion. The Completion's atomic flag lets only the first settlement through
 * to the deliver function. A Completion that is destroyed unsettled runs its drop function
 * instead.
 */
#include "script_bridge/completion.h"

namespace vexari::script_bridge {

Completion::Completion(Deliver deliver, Drop onDrop) : deliver_(std::move(deliver)), onDrop_(std::move(onDrop)) {}

Completion::~Completion() {
  // Runs when the last handle lets go; a settled completion never runs its drop function.
  if (!settled_.load() && onDrop_) onDrop_();
}

bool Completion::settle(Settlement s) {
  // exchange makes the test and the set one step, so when two threads settle at once exactly one
  // of them delivers.
  if (settled_.exchange(true)) return false;
  if (deliver_) deliver_(std::move(s));
  return true;
}

Callback Callback::make(std::function<void(Value)> onCall, Completion::Drop onDrop) {
  return Callback(std::make_shared<Completion>(
      [onCall = std::move(onCall)](Settlement s) {
        if (onCall) onCall(std::move(s.value));
      },
      std::move(onDrop)));
}

void Callback::operator()(Value arguments) const {
  if (!c_) return;
  // A single value becomes a one-element list: calling with 5 sends [5].
  if (!arguments.is_array()) arguments = Value::array({std::move(arguments)});
  Settlement s;
  s.kind = Settlement::Kind::Callback;
  s.value = std::move(arguments);
  c_->settle(std::move(s));
}

void Resolve::operator()(Value value) const {
  if (!c_) return;
  Settlement s;
  s.kind = Settlement::Kind::Resolve;
  s.value = std::move(value);
  c_->settle(std::move(s));
}

void Reject::operator()(std::string code, std::string message, ErrorObject error) const {
  if (!c_) return;
  Settlement s;
  s.kind = Settlement::Kind::Reject;
  s.code = std::move(code);
  s.message = std::move(message);
  s.error = std::move(error);
  c_->settle(std::move(s));
}

Promise Promise::make(std::function<void(Value)> onResolve,
                      std::function<void(std::string, std::string, ErrorObject)> onReject, Completion::Drop onDrop) {
  auto c = std::make_shared<Completion>(
      [onResolve = std::move(onResolve), onReject = std::move(onReject)](Settlement s) {
        if (s.kind == Settlement::Kind::Reject) {
          if (onReject) onReject(std::move(s.code), std::move(s.message), std::move(s.error));
        } else if (onResolve) {
          onResolve(std::move(s.value));
        }
      },
      std::move(onDrop));
  // Both handles share c, so after resolve, a later reject returns without effect.
  return Promise{Resolve(c), Reject(c)};
}

}  // namespace vexari::script_bridge
