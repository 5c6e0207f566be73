// A React Native app for the UI tests, bundled by Metro like any app: a flexbox row split by
// flex values, a rounded bordered box, an image asset, text in two scripts, a Pressable
// counter, a text field and a scrolling list. Each thing it learns is one
// "UITEST <json>" line in the log, which the tests read.
import React, {useEffect, useRef, useState} from 'react';
import {AppRegistry, Image, Pressable, ScrollView, StyleSheet, Text, TextInput, View} from 'react-native';

const report = (kind, body) => console.log('UITEST ' + JSON.stringify({kind, ...body}));
const layout = (id) => (e) => report('layout', {id, ...e.nativeEvent.layout});

function App() {
  const [presses, setPresses] = useState(0);
  const [text, setText] = useState('');
  const box = useRef(null);
  useEffect(() => {
    const id = setTimeout(() => {
      box.current.measure((x, y, width, height, pageX, pageY) =>
        report('measure', {id: 'box', x, y, width, height, pageX, pageY}),
      );
      box.current.measureInWindow((x, y, width, height) => report('measureInWindow', {id: 'box', x, y, width, height}));
    }, 0);
    return () => clearTimeout(id);
  }, []);
  return (
    <View style={styles.screen} onLayout={layout('screen')}>
      <View style={styles.row} onLayout={layout('row')}>
        <View style={[styles.cell, {flex: 1, backgroundColor: '#ff0000'}]} onLayout={layout('red')} />
        <View style={[styles.cell, {flex: 2, backgroundColor: '#00ff00'}]} onLayout={layout('green')} />
        <View style={[styles.cell, {flex: 1, backgroundColor: '#0000ff'}]} onLayout={layout('blue')} />
      </View>
      <View style={styles.middle} onLayout={layout('middle')}>
        <View ref={box} style={styles.rounded} onLayout={layout('box')} />
        <Image
          source={require('./logo.png')}
          style={styles.logo}
          onLayout={layout('logo')}
          onLoad={(e) => report('imageLoad', {width: e.nativeEvent.source.width, height: e.nativeEvent.source.height})}
          onError={(e) => report('imageError', {error: e.nativeEvent.error})}
        />
        <Text style={styles.title} onLayout={layout('title')}>
          Vexari <Text style={styles.accent}>你好</Text>
        </Text>
      </View>
      <Pressable
        onPress={() => {
          report('press', {count: presses + 1});
          setPresses(presses + 1);
        }}
        style={[styles.button, {backgroundColor: presses > 0 ? '#ff00ff' : '#ffa500'}]}
        onLayout={layout('button')}>
        <Text style={styles.buttonText}>Pressed {presses}</Text>
      </Pressable>
      <TextInput
        style={styles.input}
        value={text}
        placeholder="Type here"
        onChangeText={setText}
        onChange={(e) => report('change', {text: e.nativeEvent.text, eventCount: e.nativeEvent.eventCount})}
        onFocus={() => report('focus', {})}
        onLayout={layout('input')}
      />
      <ScrollView
        style={styles.list}
        scrollEventThrottle={16}
        onScroll={(e) => report('scroll', {y: e.nativeEvent.contentOffset.y})}
        onMomentumScrollEnd={(e) => report('scrollEnd', {y: e.nativeEvent.contentOffset.y})}
        onLayout={layout('list')}>
        {Array.from({length: 40}, (_, i) => (
          <View key={i} style={[styles.rowItem, {backgroundColor: i === 0 ? '#ffff00' : i % 2 ? '#dddddd' : '#ffffff'}]}>
            <Text>Row {i}</Text>
          </View>
        ))}
      </ScrollView>
    </View>
  );
}

const styles = StyleSheet.create({
  screen: {flex: 1, backgroundColor: '#ffffff'},
  row: {flexDirection: 'row', height: 60},
  cell: {height: 60},
  middle: {flexDirection: 'row', alignItems: 'center', padding: 10},
  rounded: {width: 80, height: 80, borderRadius: 24, borderWidth: 4, borderColor: '#000000', backgroundColor: 'navy'},
  logo: {width: 48, height: 48, marginLeft: 16},
  title: {fontSize: 28, marginLeft: 16, color: '#000000'},
  accent: {color: '#cc0000', fontWeight: 'bold'},
  button: {height: 50, margin: 10, borderRadius: 8, alignItems: 'center', justifyContent: 'center'},
  buttonText: {fontSize: 18},
  input: {height: 40, marginHorizontal: 10, borderWidth: 1, borderColor: '#888888', paddingHorizontal: 8, fontSize: 18},
  list: {flex: 1, margin: 10, backgroundColor: '#eeeeee'},
  rowItem: {height: 40, justifyContent: 'center', paddingLeft: 8},
});

AppRegistry.registerComponent('vexari', () => App);
