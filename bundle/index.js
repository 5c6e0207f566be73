// The Vexari demo application, a React Native app: the protected test stream plays in a
// react-native-video <Video> (through the token proxy on port 8998) with play/pause and seek
// controls and a progress bar made of React Native views; a button signs a sample request with
// the secure envelope and shows the signed set; another shows the alert with two buttons. Each
// step is also printed to the system log. It plays the stream of scripts/vexari-hls-origin
// (http://[::1]:8090/master.m3u8), or the one in the link it is started or handed with:
//   vexari 'vexari://play?uri=<address, URL-encoded>'
import React, {useEffect, useRef, useState} from 'react';
import {Alert, AppRegistry, Linking, NativeModules, Pressable, StyleSheet, Text, View} from 'react-native';
import Video from 'react-native-video';

const DEFAULT_STREAM = 'http://[::1]:8090/master.m3u8';

function streamAddress(link) {
  const match = /[?&]uri=([^&#]*)/.exec(link || '');
  return match ? decodeURIComponent(match[1]) : null;
}

// The secure API envelope at start-up, into the log: the scripts hand over a cipher key and a
// signing secret (demo values here), a request is signed and enciphered, and a response's
// "data" (this one echoes the request) is deciphered.
function envelopeRoundTrip() {
  const crypto = NativeModules.CryptoDataModule;
  crypto.initKeys('demo-cipher-key-0123456789abcdef', 'demo-signing-secret', (error, report) => {
    console.log(`demo: keys set ${JSON.stringify(report)}`);
    crypto
      .iOSEncryptWithPromise({page: 1, query: '猫', safe: true})
      .then(signed => {
        console.log(`demo: signed and enciphered ${JSON.stringify(signed)}`);
        return crypto.iOSDecryptWithPromise({data: signed.data});
      })
      .then(([, text]) => console.log(`demo: deciphered response ${text}`))
      .catch(e => console.log(`demo: envelope step failed: ${e.code} ${e.message}`));
  });
}

function Button({label, onPress}) {
  return (
    <Pressable onPress={onPress} style={({pressed}) => [styles.button, pressed && styles.pressed]}>
      <Text style={styles.buttonText}>{label}</Text>
    </Pressable>
  );
}

function DemoApp() {
  const video = useRef(null);
  const [uri, setUri] = useState(null);
  const [paused, setPaused] = useState(false);
  const [time, setTime] = useState({current: 0, duration: 0});
  const [status, setStatus] = useState('Loading…');
  const [signed, setSigned] = useState(null);

  useEffect(() => {
    const {RNConstant} = NativeModules;
    console.log(`demo: constants channel=${RNConstant.channel} via=${RNConstant.via}`);
    envelopeRoundTrip();
    Linking.getInitialURL().then(url => {
      console.log(`demo: launched with link ${url}`);
      setUri(streamAddress(url) || DEFAULT_STREAM);
    });
    const sub = Linking.addEventListener('url', ({url}) => {
      const next = streamAddress(url);
      console.log(`demo: link received ${url}`);
      if (next) setUri(next);
    });
    return () => sub.remove();
  }, []);

  const sign = () => {
    const crypto = NativeModules.CryptoDataModule;
    crypto.initKeys('demo-cipher-key-0123456789abcdef', 'demo-signing-secret', () => {
      crypto
        .iOSEncryptWithPromise({page: 1, query: '猫', safe: true})
        .then(result => {
          console.log(`demo: signed ${JSON.stringify(result)}`);
          setSigned(result);
        })
        .catch(e => setSigned({error: `${e.code} ${e.message}`}));
    });
  };

  const alert = () =>
    Alert.alert('Vexari', 'Two buttons, in order.', [
      {text: 'Left', onPress: () => console.log('demo: alert Left')},
      {text: 'Right', onPress: () => console.log('demo: alert Right')},
    ]);

  const fraction = time.duration > 0 ? Math.min(1, time.current / time.duration) : 0;
  return (
    <View style={styles.screen}>
      <Text style={styles.title}>Vexari</Text>
      <View style={styles.player}>
        {uri && (
          <Video
            ref={video}
            source={{uri}}
            style={StyleSheet.absoluteFill}
            paused={paused}
            repeat
            resizeMode="contain"
            onLoad={e => {
              console.log(`demo: playing ${uri} (${e.naturalSize.width}x${e.naturalSize.height}, ${e.duration} s)`);
              setStatus('');
              setTime({current: 0, duration: e.duration});
            }}
            onProgress={e => setTime(t => ({...t, current: e.currentTime}))}
            onBuffer={e => setStatus(e.isBuffering ? 'Buffering…' : '')}
            onError={e => {
              const message = e.error.localizedDescription || e.error.errorString;
              console.log(`demo: cannot play ${uri}: ${message}`);
              setStatus(`Error: ${message}`);
            }}
          />
        )}
        {status !== '' && <Text style={styles.status}>{status}</Text>}
      </View>
      <View style={styles.track}>
        <View style={[styles.bar, {width: `${fraction * 100}%`}]} />
      </View>
      <Text style={styles.time}>
        {time.current.toFixed(1)} / {time.duration.toFixed(1)} s
      </Text>
      <View style={styles.row}>
        <Button label={paused ? 'Play' : 'Pause'} onPress={() => setPaused(p => !p)} />
        <Button label="−5 s" onPress={() => video.current?.seek(Math.max(0, time.current - 5))} />
        <Button label="+5 s" onPress={() => video.current?.seek(time.current + 5)} />
      </View>
      <View style={styles.row}>
        <Button label="Sign a request" onPress={sign} />
        <Button label="Show an alert" onPress={alert} />
      </View>
      {signed && (
        <Text style={styles.signed} numberOfLines={8}>
          {Object.entries(signed)
            .map(([k, v]) => `${k}: ${typeof v === 'string' ? v : JSON.stringify(v)}`)
            .join('\n')}
        </Text>
      )}
    </View>
  );
}

const styles = StyleSheet.create({
  screen: {flex: 1, alignItems: 'center', padding: 16, backgroundColor: '#f4f4f6'},
  title: {fontSize: 28, fontWeight: 'bold', marginBottom: 12},
  player: {width: '100%', aspectRatio: 16 / 9, backgroundColor: 'black', justifyContent: 'center'},
  status: {position: 'absolute', alignSelf: 'center', color: 'white', fontSize: 16},
  track: {width: '100%', height: 6, backgroundColor: '#ccc', marginTop: 8},
  bar: {height: 6, backgroundColor: '#d33'},
  time: {marginTop: 4, color: '#333'},
  row: {flexDirection: 'row', marginTop: 12},
  button: {backgroundColor: '#224', paddingVertical: 8, paddingHorizontal: 14, marginHorizontal: 6, borderRadius: 6},
  pressed: {opacity: 0.6},
  buttonText: {color: 'white', fontSize: 15},
  signed: {marginTop: 12, fontFamily: 'monospace', fontSize: 11, color: '#222', width: '100%'},
});

AppRegistry.registerComponent('vexari', () => DemoApp);
