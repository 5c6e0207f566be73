// The benchmarks' React Native app: round trips through React Native's NativeModules (the
// bench drives them with globalThis.batch / globalThis.encryptBatch), and a first render that
// writes the start-up mark (bench/startup.py).
import React from 'react';
import {AppRegistry, NativeModules, Text} from 'react-native';

globalThis.batch = async (n) => {
  for (let i = 0; i < n; i++) await NativeModules.BenchEcho.echo(globalThis.argument);
  NativeModules.BenchEcho.finish();
};
globalThis.batchAll = async (n) => {
  const calls = [];
  for (let i = 0; i < n; i++) calls.push(NativeModules.BenchEcho.echo(globalThis.argument));
  await Promise.all(calls);
  NativeModules.BenchEcho.finish();
};
globalThis.nativeModulesOfApp = NativeModules;

function App() {
  console.log('vexari-startup-first-line');
  return <Text>start-up</Text>;
}
AppRegistry.registerComponent('vexari', () => App);
