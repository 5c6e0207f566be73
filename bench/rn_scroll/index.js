// A FlatList of 1,000 rows (text and a coloured badge each) for the scrolling benchmark.
import React from 'react';
import {AppRegistry, FlatList, StyleSheet, Text, View} from 'react-native';

const rows = Array.from({length: 1000}, (_, i) => ({key: String(i), title: `Episode ${i + 1}`}));

function Row({item, index}) {
  return (
    <View style={styles.row}>
      <View style={[styles.badge, {backgroundColor: index % 3 ? '#3366cc' : '#cc3366'}]} />
      <Text style={styles.title} numberOfLines={1}>
        {item.title}
      </Text>
    </View>
  );
}

function App() {
  return <FlatList data={rows} renderItem={Row} style={styles.list} />;
}

const styles = StyleSheet.create({
  list: {flex: 1, backgroundColor: '#ffffff'},
  row: {height: 48, flexDirection: 'row', alignItems: 'center', borderBottomWidth: 1, borderColor: '#dddddd'},
  badge: {width: 32, height: 32, borderRadius: 16, marginHorizontal: 8},
  title: {fontSize: 16, flex: 1},
});

AppRegistry.registerComponent('vexari', () => App);
