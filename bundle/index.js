// The Vexari demo application, a React Native app: it shows the native services at work and
// prints each step to the system log.
import React from 'react';
import {AppRegistry, Linking, NativeModules, StyleSheet, Text, View} from 'react-native';

function runDemo() {
  const {RNConstant, Orientation} = NativeModules;
  console.log(`demo: constants channel=${RNConstant.channel} via=${RNConstant.via}`);

  Orientation.lockToLandscape();
  console.log('demo: orientation locked to landscape');
  setTimeout(() => {
    Orientation.unlockAllOrientations();
    console.log('demo: orientation unlocked');
  }, 1000);

  // The secure API envelope: the scripts hand over a cipher key and a signing secret (demo
  // values here; the real app gets its own from its configuration), then every request is
  // signed and enciphered, and a response's "data" is deciphered.
  const crypto = NativeModules.CryptoDataModule;
  crypto.initKeys('demo-cipher-key-0123456789abcdef', 'demo-signing-secret', (error, report) => {
    console.log(`demo: keys set ${JSON.stringify(report)}`);
    const request = {page: 1, query: '猫', safe: true};
    console.log(`demo: request ${JSON.stringify(request)}`);
    crypto
      .iOSEncryptWithPromise(request)
      .then((signed) => {
        console.log(`demo: signed and enciphered ${JSON.stringify(signed)}`);
        // A server answers with the same envelope in its "data"; this one echoes the request.
        return crypto.iOSDecryptWithPromise({data: signed.data});
      })
      .then(([, text]) => console.log(`demo: deciphered response ${text}`))
      .catch((e) => console.log(`demo: envelope step failed: ${e.code} ${e.message}`));
  });

  Linking.getInitialURL().then((url) => console.log(`demo: launched with link ${url}`));
  Linking.addEventListener('url', ({url}) => console.log(`demo: link received ${url}`));

  console.log('demo: running; from another terminal, `vexari vexari://hello` hands this app a link; Ctrl-C quits');
}

function DemoApp() {
  React.useEffect(runDemo, []);
  return (
    <View style={styles.screen}>
      <Text style={styles.title}>Vexari</Text>
      <Text>The demo's steps are in the log.</Text>
    </View>
  );
}

const styles = StyleSheet.create({
  screen: {flex: 1, alignItems: 'center', justifyContent: 'center', backgroundColor: 'white'},
  title: {fontSize: 28, fontWeight: 'bold', marginBottom: 12},
});

AppRegistry.registerComponent('vexari', () => DemoApp);
