// The video view end to end, in a window or headless: the test prepends
// `globalThis.E2E = {uri, alert}`. The script makes a video view, sets the source, plays it and
// prints every event as "VIDEO <name> <json>"; with `alert` it first presents an alert with
// two buttons whose handlers print "ALERT pressed <button>".
AppRegistry.registerComponent('vexari', () => () => {
  const { VideoView } = NativeModules;
  const print = (name, body) => console.log(`VIDEO ${name} ${JSON.stringify(body)}`);
  for (const name of ['videoReady', 'videoProgress', 'videoBuffering', 'videoEnded', 'videoError']) {
    DeviceEventEmitter.addListener(name, (body) => print(name, body));
  }
  if (E2E.alert) {
    Alert.alert(E2E.alert, 'Two buttons, in order.', [
      { text: 'Left', style: 'cancel', onPress: () => console.log('ALERT pressed Left') },
      { text: 'Right', onPress: () => console.log('ALERT pressed Right') },
    ]);
  }
  (async () => {
    const tag = await VideoView.create();
    try {
      const { itemURL } = await VideoView.setSource(tag, { uri: E2E.uri });
      print('source', { tag, itemURL });
      VideoView.play(tag);
    } catch (e) {
      print('sourceRejected', { code: e.code, message: e.message });
    }
  })();
});
