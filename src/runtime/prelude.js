// The runtime's own script, run before any bundle. It builds the globals that bundles use
// (NativeModules, AppRegistry, Linking, console, timers) on top of the one native object the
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
  function logger(prefix) {
    return function (...args) {
      native.log(prefix + args.map(formatOne).join(' '));
    };
  }
  global.console = {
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

  // Linking: 'url' events for links opened while the app runs; the launch link.
  const urlListeners = new Set();
  global.Linking = Object.freeze({
    addEventListener(type, handler) {
      if (type !== 'url') throw new TypeError('Linking only has "url" events');
      if (typeof handler !== 'function') throw new TypeError('addEventListener needs a function');
      const entry = { handler };
      urlListeners.add(entry);
      return { remove() { urlListeners.delete(entry); } };
    },
    getInitialURL() { return Promise.resolve(native.initialURL); },
  });

  return {
    fireTimer,
    emitURL(url) {
      for (const entry of Array.from(urlListeners)) entry.handler({ url });
    },
    runApplication: global.AppRegistry.runApplication,
  };
})
