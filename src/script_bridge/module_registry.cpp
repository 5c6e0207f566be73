/*
 * Makes one live instance of each registered module class, with its queue and constants, and
 * routes script calls to them. A call is found by module and method name and checked by check()
 * against the descriptor's counts and types. It is then wrapped in a task that runs the
 * descriptor's invoke on the module's queue, either at once or held in a Batch until flush().
 * Synchronous methods skip the queue and run on the caller's thread through invokeSync.
 */
#include "script_bridge/module_registry.h"

#include <exception>

#include "platform/foundation/system_log.h"

namespace vexari::script_bridge {
namespace {

// Names a value's kind for refusal messages in the words argTypeName uses: an object is a "map",
// and all three numeric kinds are a "number".
std::string_view valueKind(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "map";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

bool fits(ArgType t, const Value& v) {
  if (v.is_null()) return true;  // a script null is every type's absent value
  // Completion types fall to default and never fit, but check only tests the first valueArgCount
  // types, which are the value arguments.
  switch (t) {
    case ArgType::String:
      return v.is_string();
    case ArgType::Number:
      return v.is_number();
    case ArgType::Boolean:
      return v.is_boolean();
    case ArgType::Map:
      return v.is_object();
    case ArgType::Array:
      return v.is_array();
    case ArgType::Any:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<ModuleClass> ModuleRegistry::moduleClasses() {
  return registeredModuleClasses();
}

const MethodDescriptor* ModuleRegistry::Module::method(std::string_view jsName) const {
  for (const auto& m : methods) {
    if (m.jsName == jsName) return &m;
  }
  return nullptr;
}

// The default constructor uses every registered class, with no prepare step.
ModuleRegistry::ModuleRegistry() : ModuleRegistry(moduleClasses()) {}

ModuleRegistry::ModuleRegistry(const std::vector<ModuleClass>& classes,
                               const std::function<void(NativeModule&)>& prepare) {
  modules_.reserve(classes.size());
  for (const ModuleClass& cls : classes) {
    Module m;
    m.name = cls.scriptName();
    m.className = cls.className;
    m.methods = cls.exportedMethods();
    // make holds m and cls by reference; sync on the main queue waits for it to finish, so both
    // outlive it.
    auto make = [&] {
      m.instance = std::shared_ptr<NativeModule>(cls.create());
      if (prepare) prepare(*m.instance);
      m.queue = m.instance->methodQueue();
      m.constants = m.instance->constantsToExport();
    };
    if (cls.requiresMainQueueSetup()) {
      platform::DispatchQueue::main()->sync(make);
    } else {
      make();
    }
    // A module that gives no queue gets its own serial queue, such as "com.vexari.module.Foo" for
    // a module named Foo; constants that are not an object become an empty map.
    if (!m.queue) m.queue = platform::DispatchQueue::create("com.vexari.module." + m.name);
    if (!m.constants.is_object()) m.constants = Value::object();
    modules_.push_back(std::move(m));
  }
}

const ModuleRegistry::Module* ModuleRegistry::module(std::string_view name) const {
  for (const auto& m : modules_) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

void ModuleRegistry::Batch::add(const std::shared_ptr<platform::DispatchQueue>& queue, platform::Task task) {
  // Queues are matched by pointer identity, and an unseen queue is appended, so flush hands queues
  // over in the order they were first used.
  for (auto& [q, tasks] : queued_) {
    if (q == queue) {
      tasks.push_back(std::move(task));
      return;
    }
  }
  queued_.emplace_back(queue, std::vector<platform::Task>{});
  queued_.back().second.push_back(std::move(task));
}

void ModuleRegistry::Batch::flush() {
  // The script thread's own calls first, here; they may add calls for other queues.
  for (std::size_t i = 0; i < queued_.size(); ++i) {
    if (queued_[i].first != NativeModule::scriptThreadQueue()) continue;
    // The entry is moved out and erased before its tasks run, so the loop below does not also hand
    // them to the marker queue.
    auto tasks = std::move(queued_[i].second);
    queued_.erase(queued_.begin() + static_cast<std::ptrdiff_t>(i));
    for (auto& task : tasks) {
      try {
        task();
      } catch (const std::exception& e) {
        platform::SystemLog::write(std::string("uncaught exception in a script-thread method: ") + e.what());
      } catch (...) {
        platform::SystemLog::write("uncaught exception in a script-thread method");
      }
    }
    break;
  }
  for (auto& [queue, tasks] : queued_) {
    // A lone task goes to the queue unwrapped, and the queue's own handling of a throwing task
    // applies.
    if (tasks.size() == 1) {
      queue->async(std::move(tasks.front()));
      continue;
    }
    // Several tasks share one wrapper; the label is copied now because the wrapper runs later, on
    // the queue.
    queue->async([label = queue->label(), tasks = std::move(tasks)]() mutable {
      for (auto& task : tasks) {
        // As the queue does for each task of its own: a method that throws is logged and the
        // calls after it still run.
        try {
          task();
        } catch (const std::exception& e) {
          platform::SystemLog::write("uncaught exception in a task of queue " + label + ": " + e.what());
        } catch (...) {
          platform::SystemLog::write("uncaught exception in a task of queue " + label);
        }
        task = nullptr;  // what the call held goes now, as it would after its own task
      }
    });
  }
  // Clearing empties the batch, so a later flush, including the destructor's, does nothing until
  // new calls are added.
  queued_.clear();
}

std::string ModuleRegistry::invoke(std::string_view moduleName, std::string_view methodName, Invocation invocation,
                                   Batch* batch) const {
  // Lookups are linear, and the first name that matches wins.
  const Module* m = module(moduleName);
  if (m == nullptr) return "unknown native module \"" + std::string(moduleName) + "\"";
  const MethodDescriptor* d = m->method(methodName);
  if (d == nullptr) {
    return "native module " + m->name + " has no method \"" + std::string(methodName) + "\"";
  }
  return invoke(*m, *d, std::move(invocation), batch);
}

std::string ModuleRegistry::check(const Module& module, const MethodDescriptor& method, Invocation& invocation) {
  const Module* m = &module;
  const MethodDescriptor* d = &method;
  auto where = [&] { return m->name + "." + d->jsName; };  // only failures need the text
  const std::size_t expected = d->valueArgCount();
  if (d->acceptsAnyArguments) {
    // Missing arguments are absent and extra ones ignored; each parameter reads what fits.
    invocation.args.resize(expected, Value());
  } else if (invocation.args.size() != expected) {
    // For example, with 2 expected, the callback form and 1 argument given: "Mod.m expects 2
    // arguments and a callback, got 1". A promise method's message has no suffix.
    return where() + " expects " + std::to_string(expected) + " argument" + (expected == 1 ? "" : "s") +
           (d->form == MethodDescriptor::Form::Callback ? " and a callback" : "") + ", got " +
           std::to_string(invocation.args.size());
  }
  // The !acceptsAnyArguments condition skips every type check for such methods. Argument numbers
  // in messages count from 1.
  for (std::size_t i = 0; i < expected && !d->acceptsAnyArguments; ++i) {
    if (!fits(d->argTypes[i], invocation.args[i])) {
      return where() + ": argument " + std::to_string(i + 1) + " (" + d->argNames[i] + ") must be a " +
             std::string(argTypeName(d->argTypes[i])) + ", got a " + std::string(valueKind(invocation.args[i]));
    }
  }
  // Completion handles are checked after counts and types, so a call wrong in both reports the
  // argument fault.
  if (d->form == MethodDescriptor::Form::Callback && !invocation.callback) {
    return where() + " expects a callback function as its last argument";
  }
  if (d->form == MethodDescriptor::Form::Promise && !invocation.promise) {
    return where() + " is a promise method and needs its resolve and reject functions";
  }
  return {};
}

std::string ModuleRegistry::invoke(const Module& m, const MethodDescriptor& d, Invocation invocation,
                                   Batch* batch) const {
  // check may resize the arguments, so it works on the copy this call owns, before the task takes
  // it.
  if (std::string refusal = check(m, d, invocation); !refusal.empty()) return refusal;
  // The task owns what it needs, so it may outlive this registry.
  platform::Task task = [instance = m.instance, invoke = d.invoke, inv = std::move(invocation)]() mutable {
    invoke(*instance, inv);
  };
  // With a batch, the task waits for flush(); without one, it is handed to the queue at once.
  if (batch) {
    batch->add(m.queue, std::move(task));
  } else {
    m.queue->async(std::move(task));
  }
  return {};
}

platform::Result<Value> ModuleRegistry::invokeSync(const Module& m, const MethodDescriptor& d, Invocation invocation) {
  // This test comes before the argument check, so an asynchronous method gets this refusal
  // whatever its arguments.
  if (!d.isSync || !d.invokeSync) {
    return platform::Status::invalidArgument(m.name + "." + d.jsName +
                                             " is not a synchronous method: call it without waiting for its value");
  }
  if (std::string refusal = check(m, d, invocation); !refusal.empty()) {
    return platform::Status::invalidArgument(refusal);
  }
  // No queue is involved: the method runs here, on the calling thread, while the caller waits.
  return d.invokeSync(*m.instance, invocation);
}

}  // namespace vexari::script_bridge
