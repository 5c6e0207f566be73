// Links from the desktop's openers: logs the launch link and every later link, and switches
// to the default alternate icon (which writes the user's desktop entry) when the test asks
// with `globalThis.LINKS_WRITE_ENTRY = true`.
AppRegistry.registerComponent('vexari', () => () => {
  Linking.getInitialURL().then((url) => console.log(`LINKS initial ${url}`));
  Linking.addEventListener('url', ({ url }) => console.log(`LINKS received ${url}`));
  if (globalThis.LINKS_WRITE_ENTRY) NativeModules.RNJSToNative.changeAppIconWithName('');
  console.log('LINKS ready');
});
