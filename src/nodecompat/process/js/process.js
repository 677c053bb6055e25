// Completes the `process` object of a context. The completion value is the function the
// builder calls with the process EventEmitter, the native object, a function giving the
// stream module, the argument array and the process facts; it returns the process object.
(function bootstrapProcess(process, native, loadStream, argv, meta) {
  'use strict';

  let exitCode;
  const warningsSeen = new Set();

  function data(name, value) {
    process[name] = value;
  }
  // Built on first read, as Node.js does: most scripts never touch the standard streams,
  // and the stream classes are the dearest part of a context's start.
  function lazy(name, make) {
    let value;
    Object.defineProperty(process, name, {
      get() {
        if (value === undefined) value = make();
        return value;
      },
      enumerable: true,
      configurable: true,
    });
  }
  function frozen(record) {
    return Object.freeze(record);
  }

  Object.defineProperty(process, 'exitCode', {
    get() {
      return exitCode;
    },
    set(v) {
      exitCode = v === undefined ? undefined : Number(v) | 0;
      // The script host reads the code from here in command-line mode.
      if (exitCode !== undefined) globalThis.__cli_exit_code = exitCode;
    },
    enumerable: true,
    configurable: true,
  });
  Object.defineProperty(process, 'title', {
    get() {
      return native.getTitle();
    },
    set(v) {
      native.setTitle(v);
    },
    enumerable: true,
    configurable: true,
  });

  // Every access goes to the process environment, so the object always shows it as it is
  // now and every change reaches the process and the children it starts later.
  const env = new Proxy(Object.create(null), {
    get(target, key) {
      return typeof key === 'string' ? native.getEnv(key) : undefined;
    },
    set(target, key, value) {
      if (typeof key !== 'string') return false;
      native.setEnv(key, value);
      return true;
    },
    deleteProperty(target, key) {
      if (typeof key === 'string') native.unsetEnv(key);
      return true;
    },
    ownKeys() {
      return native.environmentKeys();
    },
    has(target, key) {
      return typeof key === 'string' && native.getEnv(key) !== undefined;
    },
    getOwnPropertyDescriptor(target, key) {
      if (typeof key !== 'string') return undefined;
      const value = native.getEnv(key);
      if (value === undefined) return undefined;
      return { enumerable: true, configurable: true, writable: true, value };
    },
    defineProperty(target, key, descriptor) {
      if (typeof key !== 'string' || !('value' in descriptor)) return false;
      native.setEnv(key, descriptor.value);
      return true;
    },
  });
  data('env', env);

  data('argv', argv);
  data('argv0', argv.length > 0 ? argv[0] : meta.execPath);
  data('execPath', meta.execPath);
  data('execArgv', []);
  data('pid', meta.pid);
  data('ppid', meta.ppid);
  data('platform', meta.platform);
  data('arch', meta.arch);
  data('version', 'v' + meta.nodeVersion);
  data('versions', frozen({
    node: meta.nodeVersion,
    quickjs: meta.quickjsVersion,
    nobejs: meta.nobejsVersion,
    v8: '0.0.0-nodecompat',
  }));
  data('release', frozen({ name: 'node', lts: undefined, sourceUrl: '', headersUrl: '', libUrl: '' }));
  data('features', frozen({
    inspector: false,
    debug: false,
    uv: false,
    ipv6: true,
    tls: true,
    cached_builtins: false,
  }));
  data('config', frozen({ variables: frozen({ node_compat_runtime: 'quickjs', node_module_version: 0 }) }));
  data('allowedNodeEnvironmentFlags', new Set());

  for (const name of ['cwd', 'chdir', 'umask', 'kill', 'abort', 'uptime', 'memoryUsage', 'resourceUsage', 'hrtime']) {
    data(name, native[name]);
  }
  native.memoryUsage.rss = native.rss;

  data('cpuUsage', function cpuUsage(previous) {
    const current = native.cpuUsage();
    if (previous === undefined) return current;
    if (!previous || typeof previous.user !== 'number' || typeof previous.system !== 'number') {
      throw new TypeError('previousValue must contain user and system');
    }
    return { user: current.user - previous.user, system: current.system - previous.system };
  });
  native.hrtime.bigint = native.hrtimeBigInt;

  function withFd(s, fd) {
    Object.defineProperty(s, 'fd', { value: fd, enumerable: true, writable: false, configurable: false });
    return s;
  }
  // The output streams once made, for the console: it prints through them only when a
  // program replaced their write (until they exist nobody can have), and otherwise goes
  // straight to the host, without making them or running their work for every line.
  const stdio = { stdout: null, stderr: null };
  Object.defineProperty(process, '__nodeCompatStdio', { value: stdio });
  // Writes are synchronous: the bytes are out when the callback runs. The stream's own
  // write is marked, so that the console can tell a replaced one.
  function output(fd) {
    const stream = withFd(new (loadStream().Writable)({
      write(chunk, encoding, callback) {
        try {
          native.writeFd(fd, chunk, encoding);
        } catch (err) {
          callback(err);
          return;
        }
        callback();
      },
    }), fd);
    Object.defineProperty(stream, '__nodeCompatOwnWrite', { value: stream.write });
    return stream;
  }
  lazy('stdout', () => (stdio.stdout = output(1)));
  lazy('stderr', () => (stdio.stderr = output(2)));
  // Read by a thread of the host and handed over by the loop, so a script waiting for
  // input keeps its timers; the host holds at most a bounded window of unread input.
  lazy('stdin', () => {
    const { Readable } = loadStream();
    const stream = new Readable({
      read() {
        startReading();
      },
      destroy(err, callback) {
        native.stdinStop();
        callback(err);
      },
    });
    // Paused, stdin neither reads nor keeps the process alive, so a script that took what
    // it wanted and paused can end while the input stays open; resuming reads again.
    stream.pause = function pause() {
      native.stdinStop();
      return Readable.prototype.pause.call(this);
    };
    stream.resume = function resume() {
      Readable.prototype.resume.call(this);
      if (!this.destroyed) startReading();
      return this;
    };
    function startReading() {
      try {
        native.stdinRead(deliver);
      } catch (err) {
        stream.destroy(err);
      }
    }
    // A chunk, null at the end, or the error of a failed read; false stops the handing
    // over until the stream reads again.
    function deliver(chunk, err) {
      if (err !== undefined) {
        stream.destroy(err);
        return false;
      }
      return stream.push(chunk);
    }
    return withFd(stream, 0);
  });

  data('emitWarning', function emitWarning(warning, type, code) {
    let err;
    if (warning instanceof Error) {
      err = warning;
    } else {
      err = new Error(String(warning));
      err.name = typeof type === 'string' ? type : 'Warning';
    }
    if (type !== null && typeof type === 'object') {
      if (type.type) err.name = String(type.type);
      if (type.code !== undefined) err.code = String(type.code);
      if (type.detail !== undefined) err.detail = String(type.detail);
    } else if (code !== undefined) {
      err.code = String(code);
    }
    const key = err.name + '|' + (err.code === undefined ? '' : err.code) + '|' + err.message;
    if (warningsSeen.has(key)) return;
    warningsSeen.add(key);
    if (!process.emit('warning', err)) native.writeFd(2, err.name + ': ' + err.message + '\n', 'utf8');
  });

  data('exit', function exit(code) {
    const finalCode = code !== undefined ? Number(code) | 0 : exitCode === undefined ? 0 : exitCode;
    process.exitCode = finalCode;
    let failure;
    let failed = false;
    try {
      if (native.beginExit(finalCode)) process.emit('exit', finalCode);
    } catch (err) {
      failed = true;
      failure = err;
    }
    // Also after a throwing "exit" listener: the host hears of the request either way.
    native.exit(finalCode);
    if (failed) throw failure;
  });

  return process;
})
