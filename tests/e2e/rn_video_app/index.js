// The video test app: react-native-video's <Video> in a React Native screen, driven by the
// link vexari is started with, reporting what happens as "RNVIDEO {json}" lines.
//   vexari://play?uri=<stream>   plays the stream, 300 px down (below where a dialog the
//     machine shows may sit), under a red box (drawn over the picture):
//     at 1 s of progress it pauses for 1.5 s (through the component's pause()), resumes, seeks
//     to 4 s, and plays to the end.
//   vexari://errors?forbidden=<url>&missing=<url>&junk=<url>   five sources that cannot play,
//     beside a Pressable that must still lay out and answer.
//   vexari://live?uri=<stream>&until=<seconds>   plays the stream until its progress reaches
//     `until`, then unmounts the <Video> (reported as "unmounted").
//   vexari://repeat?uri=<stream>   plays the stream with `repeat`, reporting progress, the
//     ready-for-display and every end.
import React, {useEffect, useRef, useState} from 'react';
import {AppRegistry, Linking, Pressable, Text, View} from 'react-native';
import Video from 'react-native-video';

function report(kind, body) {
  console.log('RNVIDEO ' + JSON.stringify({kind, ...body}));
}

function parse(url) {
  const m = /^vexari:\/\/(\w+)\?(.*)$/.exec(url || '');
  const params = {};
  if (m) {
    for (const part of m[2].split('&')) {
      const [k, v] = part.split('=');
      params[k] = decodeURIComponent(v || '');
    }
  }
  return {mode: m ? m[1] : '', params};
}

function Player({uri}) {
  const video = useRef(null);
  const step = useRef('playing');
  return (
    <View style={{width: 400, height: 225, backgroundColor: 'black'}}>
      <Video
        ref={video}
        source={{uri}}
        style={{width: 400, height: 225}}
        resizeMode="contain"
        progressUpdateInterval={250}
        onLoadStart={e => report('loadStart', e)}
        onLoad={e => report('load', {duration: e.duration, naturalSize: e.naturalSize})}
        onProgress={e => {
          report('progress', {currentTime: e.currentTime});
          if (step.current === 'playing' && e.currentTime >= 1) {
            step.current = 'paused';
            video.current.pause();
            report('paused', {});
            setTimeout(() => {
              step.current = 'seeking';
              report('resumed', {});
              video.current.resume();
              video.current.seek(4);
            }, 1500);
          }
        }}
        onSeek={e => report('seek', e)}
        onBuffer={e => report('buffer', e)}
        onEnd={() => report('end', {})}
        onError={e => report('error', e.error)}
      />
      <View style={{position: 'absolute', left: 0, top: 0, width: 40, height: 40, backgroundColor: 'red'}} />
    </View>
  );
}

function Broken({name, source}) {
  return (
    <Video
      source={source}
      style={{width: 40, height: 30}}
      onError={e => report('error', {name, message: e.error.localizedDescription || e.error.errorString})}
    />
  );
}

function Live({uri, until}) {
  const [shown, setShown] = useState(true);
  useEffect(() => {
    if (!shown) report('unmounted', {});
  }, [shown]);
  if (!shown) return <Text>gone</Text>;
  return (
    <Video
      source={{uri}}
      style={{width: 160, height: 90}}
      onLoad={e => report('load', {duration: e.duration})}
      onProgress={e => {
        report('progress', {currentTime: e.currentTime});
        if (e.currentTime >= until) setShown(false);
      }}
      onEnd={() => report('end', {})}
      onError={e => report('error', e.error)}
    />
  );
}

function Repeat({uri}) {
  return (
    <Video
      source={{uri}}
      repeat={true}
      style={{width: 160, height: 90}}
      onLoad={e => report('load', {duration: e.duration})}
      onReadyForDisplay={() => report('readyForDisplay', {})}
      onProgress={e => report('progress', {currentTime: e.currentTime})}
      onEnd={() => report('end', {})}
      onError={e => report('error', e.error)}
    />
  );
}

function App() {
  const [link, setLink] = useState(null);
  useEffect(() => {
    Linking.getInitialURL().then(url => setLink(parse(url)));
  }, []);
  if (!link) return null;
  if (link.mode === 'play') {
    return (
      <View style={{flex: 1, backgroundColor: 'white', paddingTop: 300}}>
        <Player uri={link.params.uri} />
      </View>
    );
  }
  const p = link.params;
  if (link.mode === 'live') {
    return <Live uri={p.uri} until={Number(p.until)} />;
  }
  if (link.mode === 'repeat') {
    return <Repeat uri={p.uri} />;
  }
  return (
    <View style={{flex: 1, backgroundColor: 'white'}}>
      <Broken name="no-uri" source={{type: 'm3u8'}} />
      <Broken name="not-a-url" source={{uri: 'not a url'}} />
      <Broken name="forbidden" source={{uri: p.forbidden}} />
      <Broken name="missing" source={{uri: p.missing}} />
      <Broken name="junk" source={{uri: p.junk}} />
      <Pressable
        onLayout={e => report('layout', e.nativeEvent.layout)}
        onPress={() => report('pressed', {})}
        style={{width: 200, height: 60, backgroundColor: 'blue'}}>
        <Text>still here</Text>
      </Pressable>
    </View>
  );
}

AppRegistry.registerComponent('vexari', () => App);
