// A small React Native app for the bridge's tests, bundled by Metro like any app. It reports
// each step as one "RN <step> <json>" line in the log; the test sets globalThis.RN_TEST
// (a map of inputs) before the bundle runs.
import React from 'react';
import {
  AppRegistry,
  AppState,
  Appearance,
  Dimensions,
  I18nManager,
  Image,
  Linking,
  NativeModules,
  Platform,
  Text,
  View,
} from 'react-native';

const config = globalThis.RN_TEST || {};
const report = (step, value) => console.log('RN ' + step + ' ' + JSON.stringify(value === undefined ? null : value));
const settle = (promise) =>
  promise.then(
    (value) => ({resolved: value}),
    (e) => ({rejected: {message: e.message, code: e.code, domain: e.domain, nativeCode: e.nativeCode, userInfo: e.userInfo}}),
  );

async function shellModules() {
  const {CryptoDataModule, RNConstant} = NativeModules;
  report('constants', {channel: RNConstant.channel, via: RNConstant.via});
  const init = await new Promise((resolve) =>
    CryptoDataModule.initKeys(config.encryptKey, config.appKey, (...args) => resolve(args)),
  );
  report('initKeys', init);
  report('encryptPromise', await settle(CryptoDataModule.iOSEncryptWithPromise(config.request)));
  const decrypted = await new Promise((resolve) =>
    CryptoDataModule.iOSDecryptWith({data: config.response}, (...args) => resolve(args)),
  );
  report('decrypt', decrypted);
  report('decryptWrongKeyPromise', await settle(CryptoDataModule.iOSDecryptWithPromise({data: 'zz'})));
}

async function timers() {
  const order = [];
  await new Promise((resolve) => {
    setTimeout(() => order.push('timeout 30'), 30);
    setTimeout(() => order.push('timeout 0'), 0);
    const cancelled = setTimeout(() => order.push('cancelled'), 5);
    clearTimeout(cancelled);
    setImmediate(() => order.push('immediate'));
    let ticks = 0;
    const interval = setInterval(() => {
      order.push('tick');
      if (++ticks === 3) clearInterval(interval);
    }, 10);
    requestAnimationFrame(() => order.push('frame'));
    setTimeout(resolve, 120);
  });
  report('timers', order);
}

async function networking() {
  if (!config.origin) return;
  const get = await fetch(config.origin + '/hello?x=1', {headers: {'X-Test': 'yes'}});
  report('fetch', {status: get.status, header: get.headers.get('x-origin'), body: await get.json()});
  const post = await fetch(config.origin + '/echo', {method: 'POST', body: 'text body', headers: {'Content-Type': 'text/plain'}});
  report('fetchPost', {status: post.status, body: await post.text()});
  try {
    await fetch(config.origin.replace(/:\d+$/, ':1') + '/refused');
    report('fetchRefused', 'answered');
  } catch (e) {
    report('fetchRefused', {name: e.name, message: e.message});
  }
}

function App(props) {
  React.useEffect(() => {
    report('mounted', {props, platform: Platform.OS});
    (async () => {
      await shellModules();
      await timers();
      await networking();
      report('initialURL', await Linking.getInitialURL());
      Linking.addEventListener('url', ({url}) => report('url', url));
      AppState.addEventListener('change', (state) => report('appState', state));
      Dimensions.addEventListener('change', ({window}) => report('dimensions', window));
      report('ready', {
        appState: AppState.currentState,
        window: Dimensions.get('window'),
        colorScheme: Appearance.getColorScheme(),
        isRTL: I18nManager.isRTL,
        asset: Image.resolveAssetSource(require('./pixel.png')),
      });
      if (config.throwLater) {
        setTimeout(() => {
          throw new Error('thrown by the test app');
        }, 0);
      }
    })().catch((e) => report('failed', String(e && e.stack)));
  }, []);
  return (
    <View style={{flex: 1, backgroundColor: 'white'}}>
      <Text>vexari test app</Text>
    </View>
  );
}

AppRegistry.registerComponent('vexari', () => App);
report('loaded', {appState: AppState.currentState});
