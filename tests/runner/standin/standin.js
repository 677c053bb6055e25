// What the headless runner puts in place of `require` until the real one exists: require
// for the builtins that exist, and a small assert.
(function () {
  'use strict';
  const builtin = globalThis.__runnerBuiltin;
  delete globalThis.__runnerBuiltin;

  function AssertionError(message) {
    const err = new Error(message);
    err.name = 'AssertionError';
    err.code = 'ERR_ASSERTION';
    return err;
  }
  function show(v) {
    try {
      return typeof v === 'string' ? JSON.stringify(v) : String(v);
    } catch (e) {
      return '<value>';
    }
  }
  function deepEqual(a, b) {
    if (Object.is(a, b)) return true;
    if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
    if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
    const ka = Object.keys(a);
    const kb = Object.keys(b);
    if (ka.length !== kb.length) return false;
    return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && deepEqual(a[k], b[k]));
  }
  function matches(err, expected) {
    if (expected === undefined) return true;
    if (typeof expected === 'function') {
      // A class is matched with instanceof, any other function validates.
      return expected.prototype !== undefined ? err instanceof expected : expected(err) === true;
    }
    if (expected instanceof RegExp) return expected.test(String(err && err.message));
    return Object.keys(expected).every((k) =>
      expected[k] instanceof RegExp ? expected[k].test(err[k]) : deepEqual(err[k], expected[k]));
  }
  function assert(value, message) {
    if (!value) throw AssertionError(message || 'The expression evaluated to a falsy value');
  }
  assert.ok = assert;
  assert.strictEqual = (a, b, message) => {
    if (!Object.is(a, b)) throw AssertionError(message || `Expected ${show(a)} to equal ${show(b)}`);
  };
  assert.notStrictEqual = (a, b, message) => {
    if (Object.is(a, b)) throw AssertionError(message || `Expected ${show(a)} not to equal ${show(b)}`);
  };
  assert.deepStrictEqual = (a, b, message) => {
    if (!deepEqual(a, b)) {
      throw AssertionError(message || `Expected ${JSON.stringify(a)} to deeply equal ${JSON.stringify(b)}`);
    }
  };
  assert.throws = (fn, expected, message) => {
    try {
      fn();
    } catch (err) {
      if (!matches(err, expected)) throw AssertionError(message || `Unexpected error ${show(err)}`);
      return;
    }
    throw AssertionError(message || 'Missing expected exception.');
  };
  assert.rejects = async (promise, expected, message) => {
    try {
      await (typeof promise === 'function' ? promise() : promise);
    } catch (err) {
      if (!matches(err, expected)) throw AssertionError(message || `Unexpected rejection ${show(err)}`);
      return;
    }
    throw AssertionError(message || 'Missing expected rejection.');
  };
  assert.fail = (message) => {
    throw AssertionError(message || 'Failed');
  };
  assert.strict = assert;

  const builtins = { assert: () => assert };
  for (const name of ['events', 'stream', 'timers', 'os', 'buffer', 'process']) builtins[name] = () => builtin(name);
  globalThis.require = function (name) {
    const key = String(name).replace(/^node:/, '');
    if (!Object.prototype.hasOwnProperty.call(builtins, key)) throw new Error(`Cannot find module '${name}'`);
    return builtins[key]();
  };
})();
