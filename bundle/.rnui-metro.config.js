const path = require('path');
const {getDefaultConfig, mergeConfig} = require('@react-native/metro-config');
module.exports = mergeConfig(getDefaultConfig('/work/wt-rn-ui/bundle'), {
  projectRoot: '/work/wt-rn-ui/bundle',
  watchFolders: ['/work/wt-rn-ui/tests/e2e/rn_ui_app'],
  resolver: {nodeModulesPaths: ['/work/wt-rn-ui/bundle/node_modules']},
});
