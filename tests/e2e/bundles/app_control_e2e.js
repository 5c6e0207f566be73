// RNJSToNative end to end. The test prepends `globalThis.E2E = {icon, links, waitMs}`: the
// icon name to switch to, the texts to hand to updateApp, and how long to wait for any
// promise to settle. Prints "APP settled <call> ..." for a promise that settles (none
// should), "APP served" when another module answers meanwhile, and at the end
// "APP pending <n>: <calls>" after one more call of another module has answered.
AppRegistry.registerComponent('vexari', () => () => {
  const app = NativeModules.RNJSToNative;
  const crypto = NativeModules.CryptoDataModule;
  const pending = new Set();
  const watch = (label, promise) => {
    pending.add(label);
    promise.then(
      (value) => { pending.delete(label); console.log(`APP settled ${label} resolved ${JSON.stringify(value)}`); },
      (error) => { pending.delete(label); console.log(`APP settled ${label} rejected ${error && error.code}`); });
  };

  for (const link of E2E.links) watch(`updateApp(${JSON.stringify(link)})`, app.updateApp(link));
  watch(`changeAppIconWithName(${JSON.stringify(E2E.icon)})`, app.changeAppIconWithName(E2E.icon));
  watch('iosChat(map)', app.iosChat({ room: 'lobby', n: 1 }));
  watch('iosChat(null)', app.iosChat(null));
  watch('iosEvent(map)', app.iosEvent({ id: 7, tags: ['a', 'b'], nested: { ok: true } }));
  watch('iosEvent(undefined)', app.iosEvent(undefined));
  watch('pushLiveListVc()', app.pushLiveListVc());
  watch('setupLiveData(map)', app.setupLiveData({ live: true }));
  watch('setupLiveData(null)', app.setupLiveData(null));

  crypto.initKeys('0123456789abcdef', 'e2e-secret', () => console.log(`APP served ${NativeModules.RNConstant.channel}`));
  setTimeout(() => {
    crypto.initKeys('0123456789abcdef', 'e2e-secret', () =>
      console.log(`APP pending ${pending.size}: ${Array.from(pending).join(' ')}`));
  }, E2E.waitMs);
});
