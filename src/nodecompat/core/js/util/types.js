// The predicates of util.types: most compare Object.prototype.toString tags, so a
// primitive whose tag matches passes the tag tests too.
(function () {
  'use strict';
  const toString = Object.prototype.toString;
  const tagOf = (value) => toString.call(value);
  const isObject = (value) => (typeof value === 'object' && value !== null) || typeof value === 'function';
  const tagTest = (name) => (value) => tagOf(value) === '[object ' + name + ']';
  const types = {};
  const tagged = {
    isArgumentsObject: 'Arguments', isArrayBuffer: 'ArrayBuffer', isAsyncFunction: 'AsyncFunction',
    isBigInt64Array: 'BigInt64Array', isBigIntObject: 'BigInt', isBigUint64Array: 'BigUint64Array',
    isBooleanObject: 'Boolean', isDataView: 'DataView', isDate: 'Date', isFloat32Array: 'Float32Array',
    isFloat64Array: 'Float64Array', isGeneratorFunction: 'GeneratorFunction', isGeneratorObject: 'Generator',
    isInt8Array: 'Int8Array', isInt16Array: 'Int16Array', isInt32Array: 'Int32Array', isMap: 'Map',
    isMapIterator: 'Map Iterator', isModuleNamespaceObject: 'Module', isRegExp: 'RegExp', isSet: 'Set',
    isSetIterator: 'Set Iterator', isSharedArrayBuffer: 'SharedArrayBuffer', isUint8Array: 'Uint8Array',
    isUint8ClampedArray: 'Uint8ClampedArray', isUint16Array: 'Uint16Array', isUint32Array: 'Uint32Array',
    isWeakMap: 'WeakMap', isWeakSet: 'WeakSet', isCryptoKey: 'CryptoKey',
  };
  for (const name of Object.keys(tagged)) types[name] = tagTest(tagged[name]);
  types.isAnyArrayBuffer = (v) => tagOf(v) === '[object ArrayBuffer]' || tagOf(v) === '[object SharedArrayBuffer]';
  types.isArrayBufferView = (v) => ArrayBuffer.isView(v);
  types.isTypedArray = (v) => ArrayBuffer.isView(v) && tagOf(v) !== '[object DataView]';
  const boxed = ['[object Boolean]', '[object Number]', '[object String]', '[object Symbol]', '[object BigInt]'];
  types.isBoxedPrimitive = (v) => isObject(v) && boxed.includes(tagOf(v));
  types.isNumberObject = (v) => isObject(v) && tagOf(v) === '[object Number]';
  types.isStringObject = (v) => isObject(v) && tagOf(v) === '[object String]';
  types.isSymbolObject = (v) => isObject(v) && tagOf(v) === '[object Symbol]';
  types.isNativeError = (v) => v instanceof Error;
  types.isPromise = (v) =>
    v instanceof Promise || (isObject(v) && typeof v.then === 'function' && typeof v.catch === 'function');
  types.isExternal = () => false;
  types.isProxy = () => false;
  types.isKeyObject = () => false;
  return types;
})();
