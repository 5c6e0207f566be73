// A bundle that misbehaves on purpose, one step at a time: it throws, rejects, recurses
// without end, and calls native modules with arguments no sane script sends. After each
// step another module call must still answer ("HOSTILE alive <step>"), and the process must
// log a line that says what went wrong.
AppRegistry.registerComponent('vexari', () => () => {
  const crypto = NativeModules.CryptoDataModule;
  const nested = (depth) => {
    let v = 'leaf';
    for (let i = 0; i < depth; ++i) v = [v];
    return v;
  };
  const cyclicMap = () => { const a = { name: 'a' }; a.self = a; return a; };
  const cyclicArray = () => { const a = [1]; a.push([a]); return a; };
  const sparse = () => { const a = []; a.length = 4294967295; return a; };

  const steps = [
    ['throw', () => { throw new Error('hostile throw'); }],
    ['reject', () => { Promise.reject(new Error('hostile rejection')); }],
    ['asyncThrow', () => { (async () => { await null; throw new RangeError('hostile async throw'); })(); }],
    ['recursion', () => { const f = (n) => f(n + 1) + 1; f(0); }],
    // Recurses until the stack runs out, then, on the way back up, enters native code with an
    // argument the converter walks 200 levels deep before refusing it: native frames on what
    // is left of the stack.
    ['recursionIntoNative', () => {
      const arg = nested(300);
      let attempts = 0;
      const f = (n) => {
        try {
          return f(n + 1) + 1;
        } catch (e) {
          if (attempts++ < 300) {
            try { crypto.iOSEncryptWith({ arg }, () => {}); } catch (refused) { /* RangeError or TypeError */ }
          }
          throw e;
        }
      };
      f(0);
    }],
    ['hugeText', () => crypto.iOSEncryptWithPromise({ text: 'x'.repeat(16 * 1024 * 1024) }).then(
      (signed) => console.log(`HOSTILE hugeText answered ${signed.data.length}`))],
    ['hugeHex', () => crypto.iOSDecryptWithPromise({ data: '0F'.repeat(8 * 1024 * 1024) + 'Z' })],
    ['deepNesting', () => crypto.iOSEncryptWithPromise({ deep: nested(100000) })],
    ['deepJSON', () => crypto.iOSEncryptWithPromise(JSON.parse('['.repeat(100000) + ']'.repeat(100000)))],
    ['notANumber', () => crypto.iOSEncryptWithPromise({ nan: NaN, inf: -Infinity, zero: -0 }).then(
      (signed) => console.log(`HOSTILE notANumber answered ${Object.keys(signed).sort()}`))],
    ['cyclicMap', () => crypto.iOSEncryptWithPromise(cyclicMap())],
    ['cyclicArray', () => crypto.iOSEncryptWith({ list: cyclicArray() }, () => {})],
    ['throwingGetter', () => crypto.iOSEncryptWithPromise({ get boom() { throw new Error('hostile getter'); } })],
    ['throwingKeys', () => crypto.iOSEncryptWithPromise(new Proxy({}, { ownKeys() { throw new Error('hostile keys'); } }))],
    ['sparseArray', () => crypto.iOSEncryptWithPromise({ list: sparse() })],
    ['wrongTypes', () => crypto.iOSDecryptWith(42, 'not a callback')],
    ['symbolAndBigInt', () => crypto.iOSEncryptWithPromise({ s: Symbol('x'), b: 10n })],
    ['functionArgument', () => crypto.initKeys(() => {}, {}, () => {})],
  ];

  const run = (i) => {
    if (i === steps.length) {
      console.log('HOSTILE done');
      return;
    }
    const [name, step] = steps[i];
    setTimeout(() => {
      console.log(`HOSTILE step ${name}`);
      step();
    }, 0);
    setTimeout(() => crypto.initKeys('0123456789abcdef', 'hostile', () => {
      console.log(`HOSTILE alive ${name}`);
      run(i + 1);
    }), 0);
  };
  run(0);
});
