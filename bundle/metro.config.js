const path = require('path');
const {getDefaultConfig, mergeConfig} = require('@react-native/metro-config');

// The build bundles entry files from elsewhere in the source tree too (tests' apps): their
// folders are watched, and their imports resolve from this project's node_modules.
const extraRoots = (process.env.VEXARI_METRO_WATCH_FOLDERS || '').split(path.delimiter).filter(Boolean);

const config = {
  watchFolders: extraRoots,
  resolver: {
    nodeModulesPaths: [path.resolve(__dirname, 'node_modules')],
  },
};
if (process.env.VEXARI_METRO_CACHE_DIR) {
  const {FileStore} = require('metro-cache');
  config.cacheStores = [new FileStore({root: process.env.VEXARI_METRO_CACHE_DIR})];
}

module.exports = mergeConfig(getDefaultConfig(__dirname), config);
