/*
 * Receives JavaScript errors and reports them. The three report methods reduce their arguments to
 * a message, a stack and a fatal flag for report(). report() logs the message and every frame,
 * then moves to the main thread to end the app, show an alert or do nothing more. frameText
 * formats each frame, and context_ tells whether the bundle is a development one.
 */
#include "runtime/modules/exceptions_manager.h"

#include "platform/app/ui.h"
#include "platform/app/window_system.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/system_log.h"
#include "platform/threads/application_loop.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(ExceptionsManager)

namespace {

using script_bridge::Value;

// A stack frame as "at name (file:line:column)".
std::string frameText(const Value& frame) {
  if (!frame.is_object()) return "at <unknown>";
  // Reads a field as text: a string as it is, a number cut to a whole number (3.9 gives "3"), and
  // anything else or a missing field as "".
  auto text = [&](const char* key) -> std::string {
    auto it = frame.find(key);
    if (it == frame.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return std::to_string(static_cast<long long>(it->get<double>()));
    return {};
  };
  std::string where = text("file");
  if (!text("lineNumber").empty()) where += ":" + text("lineNumber");
  if (!text("column").empty()) where += ":" + text("column");
  const std::string name = text("methodName");
  // For {methodName "f", file "a.js", lineNumber 3, column 7} this gives "at f (a.js:3:7)"; with
  // every field missing it gives "at <anonymous>".
  return "at " + (name.empty() ? std::string("<anonymous>") : name) + (where.empty() ? "" : " (" + where + ")");
}

// Frames shown in the window; the log has them all.
constexpr std::size_t kFramesShown = 12;

}  // namespace

std::vector<script_bridge::MethodDescriptor> ExceptionsManager::exportedMethods() {
  using script_bridge::exportMethod;
  using script_bridge::exportMethodAcceptingAnyArguments;
  return {
      exportMethodAcceptingAnyArguments("", "reportException:(map)data", &ExceptionsManager::reportException),
      exportMethodAcceptingAnyArguments("",
                                        "reportFatalException:(string)message stack:(array)stack "
                                        "exceptionId:(number)exceptionId",
                                        &ExceptionsManager::reportFatalException),
      exportMethodAcceptingAnyArguments("",
                                        "reportSoftException:(string)message stack:(array)stack "
                                        "exceptionId:(number)exceptionId",
                                        &ExceptionsManager::reportSoftException),
      exportMethodAcceptingAnyArguments("",
                                        "updateExceptionMessage:(string)message stack:(array)stack "
                                        "exceptionId:(number)exceptionId",
                                        &ExceptionsManager::updateExceptionMessage),
      exportMethod("", "dismissRedbox", &ExceptionsManager::dismissRedbox),
  };
}

void ExceptionsManager::reportException(Value data) {
  // Data that is not a map is read as an empty one, which gives "(no message)", no frames and not
  // fatal.
  if (!data.is_object()) data = Value::object();
  auto message = data.find("message");
  auto fatal = data.find("isFatal");
  report(message != data.end() && message->is_string() ? message->get<std::string>() : "(no message)",
         data.contains("stack") ? data["stack"] : Value::array(),
         fatal != data.end() && fatal->is_boolean() && fatal->get<bool>());
}

void ExceptionsManager::reportFatalException(std::optional<std::string> message, Value stack, std::optional<double>) {
  report(message.value_or("(no message)"), stack, true);
}

void ExceptionsManager::reportSoftException(std::optional<std::string> message, Value stack, std::optional<double>) {
  report(message.value_or("(no message)"), stack, false);
}

void ExceptionsManager::report(const std::string& message, const Value& stack, bool fatal) {
  platform::SystemLog::write((fatal ? "fatal JavaScript error: " : "JavaScript error: ") + message);
  std::string shown = message;
  std::size_t frames = 0;
  // A stack that is not an array gives no frames.
  for (const Value& frame : stack.is_array() ? stack : Value::array()) {
    const std::string line = frameText(frame);
    platform::SystemLog::write("    " + line);
    // The test uses the count before it is incremented, so the first twelve frames reach the
    // window text; a fifteen-frame stack logs fifteen lines and shows twelve.
    if (frames++ < kFramesShown) shown += "\n" + line;
  }
  // With no context set yet, the bundle is treated as a production one, so a fatal error ends the
  // app.
  const bool development = context_ && context_->developmentBundle.load();
  // The text and both flags are copied into the task, which runs later on the main thread.
  platform::DispatchQueue::main()->async([shown, fatal, development] {
    if (fatal && !development) {
      platform::SystemLog::write("the app ends: a fatal JavaScript error stopped its production bundle");
      // Outside a running application loop, the fatal error is only logged.
      if (platform::ApplicationLoop::isRunning()) platform::ApplicationLoop::quitWithStatus(kFatalExitStatus);
      return;
    }
    platform::UIWindow* window = platform::UIApplication::shared().keyWindow();
    // An alert needs a development bundle, a key window with a root view controller and a window
    // system other than "headless".
    if (!development || window == nullptr || !window->rootViewController ||
        std::string(platform::WindowSystem::current().name()) == "headless") {
      return;  // the log has it
    }
    using platform::UIAlertAction;
    auto alert = std::make_shared<platform::UIAlertController>(fatal ? "JavaScript error" : "JavaScript warning", shown,
                                                               platform::UIAlertController::Style::Alert);
    alert->addAction(UIAlertAction("Dismiss", UIAlertAction::Style::Cancel, nullptr));
    // Reload posts the same request that DevSettings' reload posts.
    alert->addAction(UIAlertAction("Reload", UIAlertAction::Style::Default, [](const UIAlertAction&) {
      platform::NotificationCenter::defaultCenter().post(platform::UIApplication::kReloadRequestNotification);
    }));
    window->rootViewController->presentViewController(alert, true, nullptr);
  });
}

}  // namespace vexari::runtime
