// The picture benchmark's React Native screen (bench/picture.py react-native): one <Video>
// filling the screen, playing the stream named by the link vexari is started with
// (vexari://play?uri=<address>). It prints "RNBENCH first frame N ms": the time from the
// render that sets the source to onReadyForDisplay, the item's first frame drawn, as the
// script sees both.
import React, {useEffect, useRef, useState} from 'react';
import {AppRegistry, Linking, StyleSheet, View} from 'react-native';
import Video from 'react-native-video';

function App() {
  const [uri, setUri] = useState(null);
  const setAt = useRef(0);
  useEffect(() => {
    Linking.getInitialURL().then(link => {
      const m = /[?&]uri=([^&#]*)/.exec(link || '');
      setAt.current = Date.now();
      setUri(m ? decodeURIComponent(m[1]) : null);
    });
  }, []);
  return (
    <View style={styles.screen}>
      {uri && (
        <Video
          source={{uri}}
          style={StyleSheet.absoluteFill}
          resizeMode="contain"
          onReadyForDisplay={() => console.log(`RNBENCH first frame ${Date.now() - setAt.current} ms`)}
          onError={e => console.log(`RNBENCH error ${e.error.localizedDescription}`)}
        />
      )}
    </View>
  );
}

const styles = StyleSheet.create({screen: {flex: 1, backgroundColor: 'black'}});

AppRegistry.registerComponent('vexari', () => App);
