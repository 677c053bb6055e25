// The Node console over the host console: every line is util.format'ed and printed
// through a stream when the console has one (the global console: the process's streams),
// else through the host's functions (sink).
(function (target, sink, util) {
  'use strict';

  function isWritable(stream) {
    return stream !== null && stream !== undefined && typeof stream.write === 'function';
  }

  // The global console has no stream of its own: it prints through the process's streams,
  // so that a program that replaces process.stdout.write (a test framework, a logger)
  // gets its lines. While the streams do not exist yet, or their write is still their own,
  // the line goes to the host's function directly: the same bytes, unbuffered like the
  // stream's, without making the streams or running their work for every line.
  //
  // The process's holder of its streams, fixed on the process object for good: looked up
  // until the process exists, then kept, so a line costs no lookups of it.
  let stdio = null;
  function findStdio() {
    const proc = globalThis.process;
    const holder = proc !== null && typeof proc === 'object' ? proc.__nodeCompatStdio : undefined;
    if (holder) stdio = holder;
    return holder;
  }

  function print(self, level, text) {
    const indent = self._groupIndent || '';
    const line = indent ? indent + text : text;
    const useErr = level === 'warn' || level === 'error';
    let stream = useErr ? self._stderr : self._stdout;
    if (stream === null) {
      const holder = stdio || findStdio();
      const own = holder ? (useErr ? holder.stderr : holder.stdout) : null;
      if (own && own.write !== own.__nodeCompatOwnWrite) stream = own;
    }
    if (stream !== null && isWritable(stream)) {
      try {
        stream.write(line + '\n');
      } catch (err) {
        if (self._ignoreErrors === false) throw err;
      }
      return;
    }
    const fn = typeof sink[level] === 'function' ? sink[level] : sink.log;
    if (typeof fn === 'function') fn(line);
  }

  function init(self, stdout, stderr, ignoreErrors) {
    self._stdout = stdout || null;
    self._stderr = stderr || stdout || null;
    self._ignoreErrors = ignoreErrors !== false;
    self._times = new Map();
    self._counts = new Map();
    self._groupIndent = '';
  }

  function Console(stdout, stderr, ignoreErrors) {
    if (!(this instanceof Console)) return new Console(stdout, stderr, ignoreErrors);
    if (stdout !== null && typeof stdout === 'object' && stdout.stdout) {
      ({ stdout, stderr, ignoreErrors } = stdout);
    }
    if (!isWritable(stdout)) throw new TypeError('Console expects a writable stdout stream');
    if (stderr !== undefined && stderr !== null && !isWritable(stderr)) {
      throw new TypeError('Console expects a writable stderr stream');
    }
    init(this, stdout, stderr, ignoreErrors);
    bindAll(this);
  }

  const now = () => (typeof performance === 'object' && performance.now ? performance.now() : Date.now());

  const methods = {
    log(...args) { print(this, 'log', util.format(...args)); },
    info(...args) { print(this, 'info', util.format(...args)); },
    debug(...args) { print(this, 'debug', util.format(...args)); },
    warn(...args) { print(this, 'warn', util.format(...args)); },
    error(...args) { print(this, 'error', util.format(...args)); },
    dirxml(...args) { print(this, 'log', util.format(...args)); },
    dir(object, options) { print(this, 'log', util.inspect(object, options)); },
    assert(value, ...args) {
      if (value) return;
      print(this, 'error', args.length ? 'Assertion failed: ' + util.format(...args) : 'Assertion failed');
    },
    trace(...args) {
      const err = new Error(args.length ? util.format(...args) : 'Trace');
      err.name = 'Trace';
      print(this, 'error', err.stack ? String(err.stack) : String(err));
    },
    count(label = 'default') {
      label = String(label);
      const n = (this._counts.get(label) || 0) + 1;
      this._counts.set(label, n);
      print(this, 'log', label + ': ' + n);
    },
    countReset(label = 'default') {
      label = String(label);
      if (!this._counts.has(label)) {
        print(this, 'warn', "Count for '" + label + "' does not exist");
        return;
      }
      this._counts.set(label, 0);
    },
    time(label = 'default') {
      label = String(label);
      if (this._times.has(label)) {
        print(this, 'warn', "Label '" + label + "' already exists");
        return;
      }
      this._times.set(label, now());
    },
    timeLog(label = 'default', ...args) {
      label = String(label);
      if (!this._times.has(label)) {
        print(this, 'warn', "No such label '" + label + "'");
        return;
      }
      const elapsed = (now() - this._times.get(label)).toFixed(3) + 'ms';
      print(this, 'log', util.format(label + ': ' + elapsed, ...args));
    },
    timeEnd(label = 'default') {
      label = String(label);
      if (!this._times.has(label)) {
        print(this, 'warn', "No such label '" + label + "'");
        return;
      }
      const elapsed = (now() - this._times.get(label)).toFixed(3) + 'ms';
      this._times.delete(label);
      print(this, 'log', label + ': ' + elapsed);
    },
    group(...args) {
      if (args.length) print(this, 'log', util.format(...args));
      this._groupIndent = (this._groupIndent || '') + '  ';
    },
    groupCollapsed(...args) {
      if (args.length) print(this, 'log', util.format(...args));
      this._groupIndent = (this._groupIndent || '') + '  ';
    },
    groupEnd() {
      this._groupIndent = (this._groupIndent || '').slice(0, -2);
    },
    table(data, properties) {
      if (data === null || typeof data !== 'object') {
        print(this, 'log', util.format(data));
        return;
      }
      let rows;
      if (Array.isArray(data)) {
        rows = data;
      } else {
        rows = Object.keys(data).map((key) => {
          const value = data[key];
          if (value !== null && typeof value === 'object') return Object.assign({}, value, { '(index)': key });
          return { '(index)': key, Values: value };
        });
      }
      if (Array.isArray(properties)) {
        rows = rows.map((row) => {
          if (row === null || typeof row !== 'object') return row;
          const reduced = {};
          for (const p of properties) if (p in row) reduced[p] = row[p];
          return reduced;
        });
      }
      print(this, 'log', util.format(rows));
    },
    clear() {},
  };

  const kNames = Object.keys(methods);
  for (const name of kNames) {
    Object.defineProperty(Console.prototype, name, {
      value: methods[name], writable: true, configurable: true, enumerable: true,
    });
  }

  function bindAll(self) {
    for (const name of kNames) {
      Object.defineProperty(self, name, {
        value: methods[name].bind(self), writable: true, configurable: true, enumerable: true,
      });
    }
    Object.defineProperty(self, 'Console', { value: Console, writable: true, configurable: true, enumerable: true });
  }

  Object.setPrototypeOf(target, Console.prototype);
  init(target);
  bindAll(target);
  Object.defineProperty(target, '__nodeCompatConsoleInstalled', {
    value: true, writable: false, configurable: false, enumerable: false,
  });
  return target;
});
