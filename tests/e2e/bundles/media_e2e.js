// Protected playback end to end: the script plays a stream the way the app's video view
// does, through NativeModules.VideoPlayer. The test prepends `globalThis.E2E = {...}` with
// the addresses and checks each printed "MEDIA <step> <json>" line.
AppRegistry.registerComponent('vexari', () => () => {
  const player = NativeModules.VideoPlayer;
  const report = (step, value) => console.log(`MEDIA ${step} ${JSON.stringify(value)}`);
  const settle = (promise) => promise.then(
    (value) => ({ resolved: value }),
    (e) => ({ rejected: { code: e.code, message: e.message, domain: e.domain, userInfo: e.userInfo } }));

  (async () => {
    report('play', await settle(player.play(E2E.master)));
    report('missing', await settle(player.play(E2E.missing)));
    report('notAnAddress', await settle(player.play('not an address')));
    report('done', true);
  })();
});
