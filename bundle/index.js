// The Vexari demo application: plain modern JavaScript, no build step. It shows the native
// services at work and prints each step to the system log.
'use strict';

function DemoApp(props) {
  const { RNConstant, Orientation } = NativeModules;
  console.log(`demo: constants channel=${RNConstant.channel} via=${RNConstant.via}`);

  Orientation.lockToLandscape();
  console.log('demo: orientation locked to landscape');
  setTimeout(() => {
    Orientation.unlockAllOrientations();
    console.log('demo: orientation unlocked');
  }, 1000);

  Linking.getInitialURL().then((url) => console.log(`demo: launched with link ${url}`));
  Linking.addEventListener('url', ({ url }) => console.log(`demo: link received ${url}`));

  console.log('demo: running; from another terminal, `vexari vexari://hello` hands this app a link; Ctrl-C quits');
}

AppRegistry.registerComponent('vexari', () => DemoApp);
