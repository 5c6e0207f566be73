// The runtime's own script, run before any bundle. It builds the globals that bundles use
// (NativeModules, AppRegistry, Linking, DeviceEventEmitter, console, timers) on top of the one native object the
// engine hands it, __vexariNative, and then removes that object from the global scope.
(function (native, global) {
  'use strict';

  // console: each call is one line in the system log.
  function formatOne(value) {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return String(value) + (value.stack ? '\n' + value.stack : '');
    if (typeof value === 'function') return '[Function' + (value.name ? ' ' + value.name : '') + ']';
    if (typeof value === 'symbol' || typeof value === 'bigint') return String(value);
    if (value === undefined) return 'undefined';
    try {
      const text = JSON.stringify(value);
      return text === undefined ? String(value) : text;
    } catch (e) {
      return String(value);
    }
  }
  // A bundle that brings its own console (React Native's, on nativeLoggingHook) may still call
  // this one as its "original" console: then the line is already written.
  let preludeConsole;
  function logger(prefix) {
    return function (...args) {
      if (global.console !== preludeConsole) return;
      native.log(prefix + args.map(formatOne).join(' '));
    };
  }
  preludeConsole = global.console = {
    log: logger(''),
    info: logger(''),
    debug: logger(''),
    warn: logger('warning: '),
    error: logger('error: '),
  };

  // Timers: the engine thread keeps the deadlines; this table keeps the functions.
  const timers = new Map();
  let nextTimer = 1;
  function addTimer(fn, delay, args, repeat) {
    if (typeof fn !== 'function') throw new TypeError('a timer needs a function');
    const id = nextTimer++;
    // The delay converts as a web timer's does: to a 32-bit signed integer (NaN and the
    // infinities give 0, larger values wrap), then anything negative counts as 0.
    const ms = Math.max(0, delay | 0);
    timers.set(id, { fn, args, ms, repeat });
    native.startTimer(id, ms);
    return id;
  }
  function fireTimer(id) {
    const timer = timers.get(id);
    if (!timer) return;  // cleared
    if (timer.repeat) {
      native.startTimer(id, timer.ms);
    } else {
      timers.delete(id);
    }
    timer.fn.apply(undefined, timer.args);
  }
  global.setTimeout = (fn, delay, ...args) => addTimer(fn, delay, args, false);
  global.setInterval = (fn, delay, ...args) => addTimer(fn, delay, args, true);
  global.clearTimeout = (id) => { timers.delete(id); };
  global.clearInterval = global.clearTimeout;
  if (typeof global.queueMicrotask !== 'function') {
    global.queueMicrotask = (fn) => {
      if (typeof fn !== 'function') throw new TypeError('queueMicrotask needs a function');
      Promise.resolve().then(() => {
        try {
          fn();
        } catch (e) {
          native.reportError(e);
        }
      });
    };
  }

  // NativeModules: one object per native module, with its methods and read-only constants.
  const modules = {};
  for (const config of native.moduleConfig) {
    const module = {};
    for (const method of config.methods) {
      const moduleName = config.name;
      const name = method.name;
      let fn;
      if (method.form === 'promise') {
        fn = function (...args) { return native.callPromise(moduleName, name, args); };
      } else if (method.form === 'callback') {
        fn = function (...args) {
          const callback = args.length > 0 ? args.pop() : undefined;
          if (typeof callback !== 'function') {
            throw new TypeError(moduleName + '.' + name + ' expects a callback function as its last argument');
          }
          native.callWithCallback(moduleName, name, args, callback);
        };
      } else {
        fn = function (...args) { native.call(moduleName, name, args); };
      }
      Object.defineProperty(fn, 'name', { value: name });
      module[name] = fn;
    }
    for (const key of Object.keys(config.constants)) {
      Object.defineProperty(module, key, { value: config.constants[key], enumerable: true, writable: false, configurable: false });
    }
    modules[config.name] = Object.freeze(module);
  }
  global.NativeModules = Object.freeze(modules);

  // AppRegistry: applications by name; the root view starts one.
  const applications = new Map();
  global.AppRegistry = Object.freeze({
    registerComponent(name, factory) {
      if (typeof factory !== 'function') throw new TypeError('registerComponent needs a component factory');
      applications.set(String(name), factory);
      return String(name);
    },
    getAppKeys() { return Array.from(applications.keys()); },
    runApplication(name, parameters) {
      const factory = applications.get(name);
      if (!factory) {
        native.log('application "' + name + '" has not been registered; the bundle must call ' +
                   'AppRegistry.registerComponent("' + name + '", ...)');
        return false;
      }
      const component = factory();
      if (typeof component !== 'function') {
        throw new TypeError('the factory registered as "' + name + '" did not return a component function');
      }
      component((parameters && parameters.initialProps) || null);
      return true;
    },
  });

  // The native-to-script event channel: native code emits an event by name with a body
  // (ScriptRuntime::emit, a module's sendEventWithName), and every listener of that name
  // gets the body, in the order listeners were added. A listener that throws is reported and
  // the others still run.
  const eventListeners = new Map();  // name -> Set of entries
  function addListener(name, handler) {
    if (typeof handler !== 'function') throw new TypeError('addListener needs a function');
    const key = String(name);
    if (!eventListeners.has(key)) eventListeners.set(key, new Set());
    const entry = { handler };
    eventListeners.get(key).add(entry);
    return { remove() { const set = eventListeners.get(key); if (set) set.delete(entry); } };
  }
  function emit(name, body) {
    const set = eventListeners.get(String(name));
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.handler(body);
      } catch (e) {
        native.reportError(e);
      }
    }
  }
  global.DeviceEventEmitter = Object.freeze({
    addListener,
    removeAllListeners(name) { eventListeners.delete(String(name)); },
    listenerCount(name) { const set = eventListeners.get(String(name)); return set ? set.size : 0; },
  });
  // As the runtime's scripts know it: new NativeEventEmitter(NativeModules.X).addListener(...);
  // events of every module arrive on the one channel.
  global.NativeEventEmitter = class NativeEventEmitter {
    constructor(module) { this.module = module; }
    addListener(name, handler) { return addListener(name, handler); }
    removeAllListeners(name) { eventListeners.delete(String(name)); }
    listenerCount(name) { return global.DeviceEventEmitter.listenerCount(name); }
  };

  // Alert: Alert.alert(title, message, buttons) presents a native alert; the pressed button's
  // onPress runs.
  global.Alert = Object.freeze({
    alert(title, message, buttons) {
      const manager = modules.AlertManager;
      if (!manager) throw new TypeError('this runtime has no AlertManager module');
      const list = Array.isArray(buttons) ? buttons : [];
      const args = { buttons: list.map((b) => ({ text: String((b && b.text) || 'OK'), style: String((b && b.style) || 'default') })) };
      if (title !== undefined && title !== null) args.title = String(title);
      if (message !== undefined && message !== null) args.message = String(message);
      manager.alertWithArgs(args, (index) => {
        const button = list[index];
        if (button && typeof button.onPress === 'function') button.onPress();
      });
    },
  });

  // Linking: 'url' events for links opened while the app runs; the launch link.
  global.Linking = Object.freeze({
    addEventListener(type, handler) {
      if (type !== 'url') throw new TypeError('Linking only has "url" events');
      if (typeof handler !== 'function') throw new TypeError('addEventListener needs a function');
      return addListener('url', handler);
    },
    getInitialURL() { return Promise.resolve(native.initialURL); },
  });

  return {
    fireTimer,
    emit,
    runApplication: global.AppRegistry.runApplication,
  };
})
