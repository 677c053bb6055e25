// The assert builtin: assertions, loose and strict deep equality, error matching,
// AssertionError and CallTracker. The module value is `ok` itself.
(function () {
  'use strict';

  const toTag = (v) => Object.prototype.toString.call(v);

  // The string form of any value; objects without a usable conversion (a null
  // prototype) show their tag instead of making the assertion itself throw.
  function textOf(v) {
    try {
      return String(v);
    } catch (e) {
      return Object.prototype.toString.call(v);
    }
  }

  class AssertionError extends Error {
    constructor(options = {}) {
      const generated = options.message === undefined;
      const operator = options.operator === undefined ? 'fail' : options.operator;
      const message = generated
        ? textOf(options.actual) + ' ' + (options.operator === undefined ? '!=' : options.operator) + ' ' +
          textOf(options.expected)
        : String(options.message);
      super(message);
      this.name = 'AssertionError';
      this.code = 'ERR_ASSERTION';
      this.actual = options.actual;
      this.expected = options.expected;
      this.operator = operator;
      this.generatedMessage = generated;
    }
  }

  function raise(actual, expected, message, operator) {
    if (message instanceof Error) throw message;
    throw new AssertionError({ actual, expected, message, operator });
  }

  function bytesOf(v) {
    if (v instanceof ArrayBuffer || toTag(v) === '[object SharedArrayBuffer]') return new Uint8Array(v);
    return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  }

  // A typed array's elements were compared as bytes: its own keys are the ones past them
  // (the indices come first, in order), as a key per element would cost a call per byte.
  function ownKeys(o) {
    let keys = Object.keys(o);
    if (ArrayBuffer.isView(o) && !(o instanceof DataView)) keys = keys.slice(o.length);
    for (const s of Object.getOwnPropertySymbols(o)) {
      if (Object.prototype.propertyIsEnumerable.call(o, s)) keys.push(s);
    }
    return keys;
  }

  const boxedTags = new Set(['[object Number]', '[object String]', '[object Boolean]', '[object BigInt]',
    '[object Symbol]']);
  const isError = (v) => v instanceof Error || toTag(v) === '[object Error]';
  const isURL = (v) => typeof URL === 'function' && v instanceof URL;
  // The primitive a boxed value holds, read by the type's own valueOf (an object can
  // override its own); null for an object that only claims the tag.
  const unboxers = [Number, String, Boolean, BigInt, Symbol].map((type) => type.prototype.valueOf);
  function unbox(v) {
    for (const valueOf of unboxers) {
      try {
        return [valueOf.call(v)];
      } catch (e) {
        // not this type
      }
    }
    return null;
  }

  // What two objects of a kind hold beyond their own enumerable keys: an error's name and
  // message, a boxed primitive's value, a URL's address. Without it two different values
  // of these kinds would compare equal.
  function sameHiddenValue(a, b) {
    if (isError(a)) return isError(b) && a.name === b.name && a.message === b.message;
    if (boxedTags.has(toTag(a))) {
      const x = unbox(a);
      const y = unbox(b);
      if (x !== null || y !== null) return x !== null && y !== null && Object.is(x[0], y[0]);
    }
    if (isURL(a)) return isURL(b) && a.href === b.href;
    return true;
  }

  // Loose equality takes NaN as equal to NaN, as strict equality's Object.is does.
  const bothNaN = (a, b) => a !== a && b !== b;
  const floatTags = new Set(['[object Float32Array]', '[object Float64Array]']);

  function deepEqual(a, b, strict, memo) {
    if (strict ? Object.is(a, b) : a == b || bothNaN(a, b)) return true;
    // Functions are equal only to themselves, which the test above has seen.
    if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
    if (toTag(a) !== toTag(b)) return false;
    if (!sameHiddenValue(a, b)) return false;
    let seen = memo.get(a);
    if (seen && seen.has(b)) return true;
    if (!seen) memo.set(a, (seen = new Set()));
    seen.add(b);
    if (strict && Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
    if (a instanceof Date) {
      if (a.getTime() !== b.getTime()) return false;
    } else if (a instanceof RegExp) {
      if (a.source !== b.source || a.flags !== b.flags) return false;
    } else if (!strict && floatTags.has(toTag(a))) {
      // Loosely, float elements compare as numbers (0 equals -0, NaN equals nothing);
      // their bytes would say the reverse.
      if (a.length !== b.length) return false;
      for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    } else if (a instanceof ArrayBuffer || ArrayBuffer.isView(a) || toTag(a) === '[object SharedArrayBuffer]') {
      const x = bytesOf(a);
      const y = bytesOf(b);
      if (x.length !== y.length) return false;
      if (typeof Buffer === 'function') {
        if (Buffer.compare(x, y) !== 0) return false;
      } else {
        for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
      }
    } else if (a instanceof Map) {
      if (a.size !== b.size) return false;
      const rest = [...b];
      for (const [k, v] of a) {
        const i = rest.findIndex(([k2, v2]) => deepEqual(k, k2, strict, memo) && deepEqual(v, v2, strict, memo));
        if (i < 0) return false;
        rest.splice(i, 1);
      }
    } else if (a instanceof Set) {
      if (a.size !== b.size) return false;
      const rest = [...b];
      for (const v of a) {
        const i = rest.findIndex((v2) => deepEqual(v, v2, strict, memo));
        if (i < 0) return false;
        rest.splice(i, 1);
      }
    }
    const ka = ownKeys(a);
    const kb = ownKeys(b);
    if (ka.length !== kb.length) return false;
    for (const k of ka) {
      if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
      if (!deepEqual(a[k], b[k], strict, memo)) return false;
    }
    return true;
  }
  const isDeepEqual = (a, b) => deepEqual(a, b, false, new Map());
  const isDeepStrictEqual = (a, b) => deepEqual(a, b, true, new Map());

  function checkExpected(expected) {
    if (expected === undefined) return;
    if (expected instanceof RegExp || typeof expected === 'function') return;
    if (expected !== null && typeof expected === 'object') return;
    throw new TypeError('The expected argument must be a RegExp, function, or object');
  }

  function matches(err, expected) {
    if (expected === undefined) return true;
    if (expected instanceof RegExp) {
      const text = err !== null && err !== undefined && err.message !== undefined ? err.message : err;
      return expected.test(String(text));
    }
    if (typeof expected === 'function') {
      if (expected === Error || expected.prototype instanceof Error) return err instanceof expected;
      return expected.call({}, err) === true;
    }
    for (const k of Object.keys(expected)) {
      if (err === null || err === undefined || !isDeepStrictEqual(err[k], expected[k])) return false;
    }
    return true;
  }

  function ok(value, message) {
    if (!value) raise(value, true, message, '==');
  }
  function innerFail(actual, expected, message, operator) {
    if (arguments.length <= 1) raise(undefined, undefined, actual, 'fail');
    raise(actual, expected, message, operator === undefined ? '!=' : operator);
  }

  const members = {
    ok,
    fail: innerFail,
    equal(a, b, m) { if (!(a == b)) raise(a, b, m, '=='); },
    notEqual(a, b, m) { if (a == b) raise(a, b, m, '!='); },
    strictEqual(a, b, m) { if (!Object.is(a, b)) raise(a, b, m, 'strictEqual'); },
    notStrictEqual(a, b, m) { if (Object.is(a, b)) raise(a, b, m, 'notStrictEqual'); },
    deepEqual(a, b, m) { if (!isDeepEqual(a, b)) raise(a, b, m, 'deepEqual'); },
    notDeepEqual(a, b, m) { if (isDeepEqual(a, b)) raise(a, b, m, 'notDeepEqual'); },
    deepStrictEqual(a, b, m) { if (!isDeepStrictEqual(a, b)) raise(a, b, m, 'deepStrictEqual'); },
    notDeepStrictEqual(a, b, m) { if (isDeepStrictEqual(a, b)) raise(a, b, m, 'notDeepStrictEqual'); },
    match(value, regexp, m) {
      if (!(regexp instanceof RegExp)) throw new TypeError('regexp must be a RegExp');
      if (!regexp.test(String(value))) raise(value, regexp, m, 'match');
    },
    doesNotMatch(value, regexp, m) {
      if (!(regexp instanceof RegExp)) throw new TypeError('regexp must be a RegExp');
      if (regexp.test(String(value))) raise(value, regexp, m, 'doesNotMatch');
    },
    throws(fn, expected, message) {
      if (typeof fn !== 'function') throw new TypeError('fn must be a function');
      if (typeof expected === 'string') [message, expected] = [expected, undefined];
      checkExpected(expected);
      try {
        fn();
      } catch (err) {
        if (!matches(err, expected)) throw err;
        return err;
      }
      raise(undefined, expected, message === undefined ? 'Missing expected exception' : message, 'throws');
    },
    doesNotThrow(fn, expected, message) {
      if (typeof fn !== 'function') throw new TypeError('fn must be a function');
      if (typeof expected === 'string') [message, expected] = [expected, undefined];
      checkExpected(expected);
      try {
        fn();
      } catch (err) {
        if (expected !== undefined && !matches(err, expected)) throw err;
        raise(err, expected, message === undefined ? 'Got unwanted exception' : message, 'doesNotThrow');
      }
    },
    async rejects(promiseOrFn, expected, message) {
      if (typeof expected === 'string') [message, expected] = [expected, undefined];
      checkExpected(expected);
      try {
        await (typeof promiseOrFn === 'function' ? promiseOrFn() : promiseOrFn);
      } catch (err) {
        if (!matches(err, expected)) throw err;
        return err;
      }
      raise(undefined, expected, message === undefined ? 'Missing expected rejection' : message, 'rejects');
    },
    async doesNotReject(promiseOrFn, expected, message) {
      if (typeof expected === 'string') [message, expected] = [expected, undefined];
      checkExpected(expected);
      try {
        await (typeof promiseOrFn === 'function' ? promiseOrFn() : promiseOrFn);
      } catch (err) {
        if (expected !== undefined && !matches(err, expected)) throw err;
        raise(err, expected, message === undefined ? 'Got unwanted rejection' : message, 'doesNotReject');
      }
    },
    ifError(error) {
      if (error !== null && error !== undefined) {
        raise(error, null, 'ifError got unwanted exception: ' + textOf(error), 'ifError');
      }
    },
  };

  class CallTracker {
    constructor() {
      this._records = [];
    }
    calls(fn = function () {}, exact = 1) {
      if (typeof fn === 'number') [fn, exact] = [function () {}, fn];
      const record = { actual: 0, exact, fn };
      this._records.push(record);
      return function (...args) {
        record.actual++;
        return fn.apply(this, args);
      };
    }
    report() {
      return this._records
        .filter((r) => r.actual !== r.exact)
        .map((r) => ({ actual: r.actual, exact: r.exact, fn: r.fn }));
    }
    verify() {
      const report = this.report();
      if (report.length > 0) {
        raise(report, [], 'Function(s) were not called the expected number of times', 'CallTracker.verify');
      }
    }
    reset() {
      this._records = [];
    }
  }

  const assert = ok;
  Object.assign(assert, members);
  assert.AssertionError = AssertionError;
  assert.CallTracker = CallTracker;

  const strict = function strict(value, message) {
    ok(value, message);
  };
  Object.assign(strict, members);
  strict.AssertionError = AssertionError;
  strict.CallTracker = CallTracker;
  strict.equal = members.strictEqual;
  strict.notEqual = members.notStrictEqual;
  strict.deepEqual = members.deepStrictEqual;
  strict.notDeepEqual = members.notDeepStrictEqual;
  strict.strict = strict;
  assert.strict = strict;
  return assert;
})();
