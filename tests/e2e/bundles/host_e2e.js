// The end-to-end bundle: reads the constants, calls a callback method and a promise method
// of a native module, and reports the launch link and every later link.
AppRegistry.registerComponent('vexari', () => () => {
  const { RNConstant, CryptoDataModule } = NativeModules;
  console.log(`E2E constants ${RNConstant.channel} ${RNConstant.via}`);
  CryptoDataModule.initKeys('0123456789abcdef', 'e2e-secret', (...args) =>
    console.log(`E2E callback ${JSON.stringify(args)}`));
  CryptoDataModule.iOSEncryptWithPromise({ hello: 'world' }).then(
    (signed) => console.log(`E2E promise ${Object.keys(signed).sort().join(',')}`),
    (error) => console.log(`E2E promise rejected ${error.code}`));
  Linking.getInitialURL().then((url) => console.log(`E2E initial ${url}`));
  Linking.addEventListener('url', ({ url }) => console.log(`E2E link ${url}`));
  console.log('E2E ready');
});
