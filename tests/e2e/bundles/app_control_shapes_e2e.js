// Every entry point of RNJSToNative called with every shape of argument a script can pass.
// The test prepends `globalThis.E2E = {waitMs}`. Prints "APP threw <call>: <error>" for a
// call that throws (none should), "APP settled <call>" for a promise that settles (none
// should), and at the end "APP pending <n>: <calls>" once another module has answered.
AppRegistry.registerComponent('vexari', () => () => {
  const app = NativeModules.RNJSToNative;
  const cyclic = { a: 1 };
  cyclic.self = cyclic;
  const shapes = [
    ['none', []], ['null', [null]], ['text', ['text']], ['number', [5]],
    ['array', [[1]]], ['object', [{ a: 1 }]], ['boolean', [true]],
    ['function', [() => 'text']], ['symbol', [Symbol('text')]], ['bigint', [5n]], ['cyclic', [cyclic]],
  ];
  const methods = ['updateApp', 'changeAppIconWithName', 'iosChat', 'iosEvent', 'pushLiveListVc', 'setupLiveData'];
  const pending = new Set();
  for (const method of methods) {
    for (const [shape, args] of shapes) {
      const label = `${method}(${shape})`;
      let promise;
      try {
        promise = app[method](...args);
      } catch (error) {
        console.log(`APP threw ${label}: ${error}`);
        continue;
      }
      pending.add(label);
      promise.then(() => { pending.delete(label); console.log(`APP settled ${label}`); },
                   () => { pending.delete(label); console.log(`APP settled ${label}`); });
    }
  }
  setTimeout(() => {
    NativeModules.CryptoDataModule.initKeys('0123456789abcdef', 'e2e-secret', () =>
      console.log(`APP pending ${pending.size}: ${Array.from(pending).join(' ')}`));
  }, E2E.waitMs);
});
