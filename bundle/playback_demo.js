// The protected-playback demo: plays an HLS stream the way the app's video view does, through
// NativeModules.VideoPlayer, so the stream goes through the token proxy on port 8998. It plays
// the stream of scripts/vexari-hls-origin (http://[::1]:8090/master.m3u8), or the address in
// the link it is started or handed with: vexari 'vexari://play?uri=<address, URL-encoded>'.
'use strict';

const DEFAULT_STREAM = 'http://[::1]:8090/master.m3u8';

function streamAddress(link) {
  const match = /[?&]uri=([^&#]*)/.exec(link || '');
  return match ? decodeURIComponent(match[1]) : DEFAULT_STREAM;
}

function PlaybackDemo() {
  const { VideoPlayer } = NativeModules;

  const play = (uri) => {
    console.log(`playback demo: playing ${uri}`);
    VideoPlayer.play(uri).then(
      (played) => {
        const streams = played.streams.map((s) => `${s.mediaType} ${s.packets}`).join(', ');
        console.log(`playback demo: played ${played.itemURL} to its end: ${played.packets} packets ` +
                    `(${streams}), ${played.durationSeconds.toFixed(1)} s`);
        console.log(`playback demo: watch it too: ffplay '${played.itemURL}'; Ctrl-C quits`);
      },
      (e) => console.log(`playback demo: playback failed: ${e.message}`));
  };

  Linking.getInitialURL().then((link) => play(streamAddress(link)));
  Linking.addEventListener('url', ({ url }) => play(streamAddress(url)));
}

AppRegistry.registerComponent('vexari', () => PlaybackDemo);
