// The protected-playback demo: a video view plays an HLS stream through the token proxy on
// port 8998 (setting the source asks the player-item factory, which redirects it), and one
// alert with two buttons shows what the app's dialogs look like. With a display the stream
// plays in the window; headless it is read at normal speed and each step is logged. It plays
// the stream of scripts/vexari-hls-origin (http://[::1]:8090/master.m3u8) over and over, or the
// address in the link it is started or handed with:
//   vexari 'vexari://play?uri=<address, URL-encoded>'
'use strict';

const DEFAULT_STREAM = 'http://[::1]:8090/master.m3u8';

function streamAddress(link) {
  const match = /[?&]uri=([^&#]*)/.exec(link || '');
  return match ? decodeURIComponent(match[1]) : DEFAULT_STREAM;
}

function PlaybackDemo() {
  const { VideoView } = NativeModules;
  const log = (text) => console.log(`playback demo: ${text}`);
  let tag = null;
  let lastSecond = -1;
  // When the stream last started from its beginning, and its length: it is played again no
  // sooner than it could have played through (at least a second), whatever the player reports.
  let startedAt = 0;
  let length = 0;
  const fromTheStart = () => {
    startedAt = Date.now();
    VideoView.seek(tag, 0);
    VideoView.play(tag);
  };

  const on = (name, handler) => DeviceEventEmitter.addListener(name, (e) => { if (e.tag === tag) handler(e); });
  on('videoReady', ({ duration, width, height }) => {
    length = duration === null ? 0 : duration;
    log(`ready: ${width}x${height}, ` + (duration === null ? 'live' : `${duration.toFixed(1)} s`));
  });
  on('videoProgress', ({ currentTime }) => {
    const second = Math.floor(currentTime);
    if (second !== lastSecond) log(`playing at ${second} s`);
    lastSecond = second;
  });
  on('videoBuffering', ({ isBuffering, percent }) => log(isBuffering ? `buffering (${percent} %)` : 'buffered'));
  on('videoError', ({ reason }) => log(`cannot play: ${reason}`));
  on('videoEnded', () => {
    log('ended; playing it again (Ctrl-C or closing the window quits)');
    lastSecond = -1;
    const early = Math.max(1000, length * 1000) - (Date.now() - startedAt);
    setTimeout(fromTheStart, Math.max(0, early));
  });

  const play = async (uri) => {
    if (tag === null) tag = await VideoView.create();
    try {
      const { itemURL } = await VideoView.setSource(tag, { uri });
      log(`playing ${uri} through ${itemURL}`);
      startedAt = Date.now();
      VideoView.play(tag);
    } catch (e) {
      log(`cannot play ${uri}: ${e.message}`);
    }
  };

  Linking.getInitialURL().then((link) => play(streamAddress(link)));
  Linking.addEventListener('url', ({ url }) => play(streamAddress(url)));

  Alert.alert('Vexari playback demo', 'The protected test stream plays through the token proxy.', [
    { text: 'Mute', style: 'cancel', onPress: () => { VideoView.setMuted(tag, true); log('muted'); } },
    { text: 'Keep sound', onPress: () => log('sound kept') },
  ]);
}

AppRegistry.registerComponent('vexari', () => PlaybackDemo);
