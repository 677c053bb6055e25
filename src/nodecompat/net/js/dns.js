// The dns module: argument checks, option normalisation, the promise forms and the
// context's default result order, over three natives that each start one lookup on the
// resolver threads. Evaluated once per module build; the completion value is the
// function that builds the exports.
(function (native) {
  'use strict';

  const ORDERS = ['ipv4first', 'ipv6first', 'verbatim'];
  const ORDER_FAMILY = { ipv4first: 4, ipv6first: 6, verbatim: 0 };
  const HINT_BITS = 32 | 16 | 8;  // ADDRCONFIG, ALL, V4MAPPED
  let defaultOrder = 'verbatim';

  function codedError(Type, code, message) {
    const error = new Type(message);
    error.code = code;
    return error;
  }

  function invalidOrder(order) {
    return codedError(TypeError, 'ERR_INVALID_ARG_VALUE',
      `The argument 'order' must be one of: 'ipv4first', 'ipv6first', 'verbatim'. Received ${String(order)}`);
  }

  function normalizeLookupOptions(options) {
    if (options === undefined) options = {};
    else if (typeof options === 'number') options = { family: options };
    if (options === null || typeof options !== 'object') {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be of type object');
    }
    let family = options.family;
    if (family === undefined) family = 0;
    else if (family === 'IPv4') family = 4;
    else if (family === 'IPv6') family = 6;
    if (family !== 0 && family !== 4 && family !== 6) {
      throw codedError(TypeError, 'ERR_INVALID_ARG_VALUE',
        `The argument 'family' must be one of: 0, 4, 6. Received ${String(options.family)}`);
    }
    let order = options.order;
    if (order === undefined && options.verbatim !== undefined) order = options.verbatim ? 'verbatim' : 'ipv4first';
    if (order === undefined) order = defaultOrder;
    if (!ORDERS.includes(order)) throw invalidOrder(order);
    let hints = options.hints;
    if (hints === undefined) {
      hints = 0;
    } else if (typeof hints !== 'number') {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "hints" argument must be of type number');
    } else if (!Number.isInteger(hints) || hints < 0 || hints > HINT_BITS || (hints & ~HINT_BITS) !== 0) {
      throw codedError(TypeError, 'ERR_INVALID_ARG_VALUE', `The argument 'hints' is invalid. Received ${hints}`);
    }
    return { family, all: Boolean(options.all), hints, orderFamily: ORDER_FAMILY[order] };
  }

  function requireCallback(callback) {
    if (typeof callback !== 'function') throw new TypeError('callback must be a function');
  }

  function lookup(hostname, options, callback) {
    if (typeof options === 'function') {
      callback = options;
      options = undefined;
    }
    if (typeof callback !== 'function') {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "callback" argument must be of type function');
    }
    const o = normalizeLookupOptions(options);
    native.lookup(String(hostname), o.family, o.all, o.orderFamily, o.hints, callback);
  }

  function resolveFamily(family, hostname, options, callback) {
    if (typeof options === 'function') {
      callback = options;
      options = {};
    } else if (!options) {
      options = {};
    }
    requireCallback(callback);
    native.resolve(String(hostname), family, Boolean(options.ttl), callback);
  }

  function resolve4(hostname, options, callback) { resolveFamily(4, hostname, options, callback); }
  function resolve6(hostname, options, callback) { resolveFamily(6, hostname, options, callback); }

  function resolve(hostname, rrtype, callback) {
    if (typeof rrtype === 'function') {
      callback = rrtype;
      rrtype = 'A';
    }
    const type = String(rrtype || 'A').toUpperCase();
    if (type === 'A') return resolve4(hostname, callback);
    if (type === 'AAAA') return resolve6(hostname, callback);
    requireCallback(callback);
    queueMicrotask(() => {
      const error = new Error(`query${type} is not implemented`);
      error.code = 'ENOTIMP';
      error.syscall = `query${type}`;
      callback(error);
    });
  }

  function reverse(address, callback) {
    requireCallback(callback);
    native.reverse(String(address), callback);
  }

  function setDefaultResultOrder(order) {
    if (!ORDERS.includes(order)) throw invalidOrder(order);
    defaultOrder = order;
  }

  function getDefaultResultOrder() { return defaultOrder; }

  // A promise over a callback form; a validation error thrown inside the executor
  // rejects it.
  function settle(start) {
    return new Promise((resolvePromise, reject) => {
      start((error, value) => (error ? reject(error) : resolvePromise(value)));
    });
  }

  const promises = {
    lookup(hostname, options) {
      return new Promise((resolvePromise, reject) => {
        lookup(hostname, options, (error, address, family) => {
          if (error) reject(error);
          else resolvePromise(options && options.all ? address : { address, family });
        });
      });
    },
    resolve(hostname, rrtype) { return settle((done) => resolve(hostname, rrtype, done)); },
    resolve4(hostname, options) { return settle((done) => resolve4(hostname, options, done)); },
    resolve6(hostname, options) { return settle((done) => resolve6(hostname, options, done)); },
    reverse(address) { return settle((done) => reverse(address, done)); },
    setDefaultResultOrder,
    getDefaultResultOrder,
  };

  return {
    lookup,
    resolve,
    resolve4,
    resolve6,
    reverse,
    promises,
    setDefaultResultOrder,
    getDefaultResultOrder,
    ADDRCONFIG: 32,
    V4MAPPED: 8,
    NODATA: 'ENODATA',
    FORMERR: 'EFORMERR',
    SERVFAIL: 'ESERVFAIL',
    NOTFOUND: 'ENOTFOUND',
    NOTIMP: 'ENOTIMP',
    REFUSED: 'EREFUSED',
  };
})
