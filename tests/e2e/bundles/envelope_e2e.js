// The envelope end to end: every CryptoDataModule method, called the way the app's scripts
// call it. The test prepends `globalThis.E2E = {...}` with keys, envelopes and file paths,
// and checks each printed "ENV <step> <json>" line.
AppRegistry.registerComponent('vexari', () => () => {
  const crypto = NativeModules.CryptoDataModule;
  const report = (step, value) => console.log(`ENV ${step} ${JSON.stringify(value)}`);
  const callback = (method, ...args) => new Promise((resolve) => crypto[method](...args, (...results) => resolve(results)));
  const settle = (promise) => promise.then(
    (value) => ({ resolved: value }),
    (e) => ({ rejected: { isError: e instanceof Error, code: e.code, message: e.message, domain: e.domain,
                          nativeCode: e.nativeCode, userInfo: e.userInfo } }));

  (async () => {
    report('init', await callback('initKeys', E2E.encryptKey, E2E.appKey));
    report('encrypt', await callback('iOSEncryptWith', E2E.request));
    report('encryptPromise', await settle(crypto.iOSEncryptWithPromise(E2E.request)));
    report('encryptEmpty', await callback('iOSEncryptWith', {}));
    report('encryptNaN', await callback('iOSEncryptWith', { bad: NaN }));
    report('encryptNaNPromise', await settle(crypto.iOSEncryptWithPromise({ bad: NaN })));
    report('decrypt', await callback('iOSDecryptWith', { data: E2E.response, other: 1 }));
    report('decryptLower', await callback('iOSDecryptWith', { data: E2E.response.toLowerCase() }));
    report('decryptPromise', await settle(crypto.iOSDecryptWithPromise({ data: E2E.response })));
    report('decryptWrongKey', await callback('iOSDecryptWith', { data: E2E.wrongKeyResponse }));
    report('decryptWrongKeyPromise', await settle(crypto.iOSDecryptWithPromise({ data: E2E.wrongKeyResponse })));
    report('image', await settle(crypto.getImageDataWithFileWithPromise(E2E.imagePath)));
    report('imageMissing', await settle(crypto.getImageDataWithFileWithPromise(E2E.missingImagePath)));
    report('done', true);
  })();
});
