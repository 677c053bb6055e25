// The path builtin: the POSIX and Windows flavours over one shared core. Called once
// per context with {isWindows, cwd, describe}; returns the flavour of the host system.
(function (native) {
  'use strict';

  function invalidArg(message) {
    const err = new TypeError(message);
    err.code = 'ERR_INVALID_ARG_TYPE';
    return err;
  }
  function checkPath(value) {
    if (typeof value !== 'string') {
      throw invalidArg('The "path" argument must be of type string. Received ' + native.describe(value));
    }
  }

  // Drops empty and "." segments and folds "..": above the start it is kept only when
  // the path may climb (relative paths).
  function normalizeSegments(segments, allowAbove) {
    const out = [];
    for (const seg of segments) {
      if (seg === '' || seg === '.') continue;
      if (seg === '..') {
        if (out.length > 0 && out[out.length - 1] !== '..') out.pop();
        else if (allowAbove) out.push('..');
        continue;
      }
      out.push(seg);
    }
    return out;
  }

  function extOf(base) {
    if (base === '' || base === '.' || base === '..') return '';
    const dot = base.lastIndexOf('.');
    if (dot <= 0) return '';
    return base.slice(dot);
  }

  function formatWith(sep) {
    return function format(pathObject) {
      if (pathObject === null || typeof pathObject !== 'object') {
        throw invalidArg('The "pathObject" argument must be of type object. Received ' + native.describe(pathObject));
      }
      const dir = pathObject.dir || pathObject.root || '';
      let ext = pathObject.ext || '';
      if (ext && ext[0] !== '.') ext = '.' + ext;
      const base = pathObject.base || (pathObject.name || '') + ext;
      if (!dir) return base;
      if (dir === pathObject.root) return dir + base;
      if (dir.endsWith(sep)) return dir + base;
      return dir + sep + base;
    };
  }

  // Glob patterns, compiled once per separator class; the cache is emptied when full.
  const kPatternCacheLimit = 256;
  const patternCache = new Map();
  function globRegExp(pattern, windows) {
    const key = (windows ? 'w:' : 'p:') + pattern;
    let re = patternCache.get(key);
    if (re) return re;
    const notSep = windows ? '[^\\\\/]' : '[^/]';
    let source = '^';
    for (let i = 0; i < pattern.length; i++) {
      const c = pattern[i];
      if (c === '*') {
        let j = i;
        while (j < pattern.length && pattern[j] === '*') j++;
        source += j - i >= 2 ? '.*' : notSep + '*';
        i = j - 1;
      } else if (c === '?') {
        source += notSep;
      } else if ('\\^$+.()|{}[]'.includes(c)) {
        source += '\\' + c;
      } else {
        source += c;
      }
    }
    re = new RegExp(source + '$');
    if (patternCache.size >= kPatternCacheLimit) patternCache.clear();
    patternCache.set(key, re);
    return re;
  }
  function matchesGlobWith(windows) {
    return function matchesGlob(path, pattern) {
      checkPath(path);
      checkPath(pattern);
      return globRegExp(pattern, windows).test(path);
    };
  }

  function cwd() {
    return String(native.cwd());
  }

  // ---- POSIX ----
  const posix = {
    sep: '/',
    delimiter: ':',
    resolve(...paths) {
      let resolved = '';
      let absolute = false;
      for (let i = paths.length - 1; i >= -1 && !absolute; i--) {
        let p;
        if (i >= 0) {
          p = paths[i];
          checkPath(p);
        } else {
          p = cwd().replace(/\\/g, '/');
        }
        if (p === '') continue;
        resolved = p + '/' + resolved;
        absolute = p[0] === '/';
      }
      const joined = normalizeSegments(resolved.split('/'), !absolute).join('/');
      if (absolute) return '/' + joined;
      return joined === '' ? '.' : joined;
    },
    normalize(path) {
      checkPath(path);
      if (path === '') return '.';
      const absolute = path[0] === '/';
      const trailing = path[path.length - 1] === '/';
      let joined = normalizeSegments(path.split('/'), !absolute).join('/');
      if (joined === '' && !absolute) joined = '.';
      if (joined !== '' && trailing) joined += '/';
      return absolute ? '/' + joined : joined;
    },
    isAbsolute(path) {
      checkPath(path);
      return path.length > 0 && path[0] === '/';
    },
    join(...paths) {
      if (paths.length === 0) return '.';
      const parts = [];
      for (const p of paths) {
        checkPath(p);
        if (p.length > 0) parts.push(p);
      }
      if (parts.length === 0) return '.';
      return posix.normalize(parts.join('/'));
    },
    relative(from, to) {
      checkPath(from);
      checkPath(to);
      const a = posix.resolve(from);
      const b = posix.resolve(to);
      if (a === b) return '';
      const sa = trimEmpty(a.split('/'));
      const sb = trimEmpty(b.split('/'));
      let common = 0;
      while (common < sa.length && common < sb.length && sa[common] === sb[common]) common++;
      const up = sa.slice(common).map(() => '..');
      return up.concat(sb.slice(common)).join('/');
    },
    toNamespacedPath(path) {
      return path;
    },
    dirname(path) {
      checkPath(path);
      if (path === '') return '.';
      let end = path.length;
      while (end > 1 && path[end - 1] === '/') end--;
      const slash = path.lastIndexOf('/', end - 1);
      if (slash === -1) return '.';
      if (slash === 0) return '/';
      let cut = slash;
      while (cut > 1 && path[cut - 1] === '/') cut--;
      return path.slice(0, cut);
    },
    basename(path, suffix) {
      checkPath(path);
      if (suffix !== undefined) checkPath(suffix);
      return baseWith(path, 0, (c) => c === '/', suffix);
    },
    extname(path) {
      checkPath(path);
      return extOf(posix.basename(path));
    },
    format: formatWith('/'),
    parse(path) {
      checkPath(path);
      const root = path.length > 0 && path[0] === '/' ? '/' : '';
      return parseWith(posix, path, root);
    },
    matchesGlob: matchesGlobWith(false),
  };

  function trimEmpty(segments) {
    let start = 0;
    let end = segments.length;
    while (start < end && segments[start] === '') start++;
    while (end > start && segments[end - 1] === '') end--;
    return segments.slice(start, end);
  }

  // The base name of path[rootEnd..] with trailing separators ignored.
  function baseWith(path, rootEnd, isSep, suffix) {
    let end = path.length;
    while (end > rootEnd && isSep(path[end - 1])) end--;
    let start = end;
    while (start > rootEnd && !isSep(path[start - 1])) start--;
    const base = path.slice(start, end);
    if (suffix !== undefined && suffix !== '' && suffix.length < base.length && base.endsWith(suffix)) {
      return base.slice(0, base.length - suffix.length);
    }
    return base;
  }

  function parseWith(flavour, path, root) {
    const base = flavour.basename(path);
    const ext = extOf(base);
    let dir = flavour.dirname(path);
    if (dir === '.' && root === '') dir = '';
    return { root, dir, base, ext, name: base.slice(0, base.length - ext.length) };
  }

  // ---- Windows ----
  function isWinSep(c) {
    return c === '/' || c === '\\';
  }
  function isDriveLetter(c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }

  // {device, root, rest (index), absolute}
  function winRoot(path) {
    const n = path.length;
    if (n >= 2 && isWinSep(path[0]) && isWinSep(path[1])) {
      let i = 2;
      while (i < n && isWinSep(path[i])) i++;
      const serverStart = i;
      while (i < n && !isWinSep(path[i])) i++;
      const server = path.slice(serverStart, i);
      while (i < n && isWinSep(path[i])) i++;
      const shareStart = i;
      while (i < n && !isWinSep(path[i])) i++;
      const share = path.slice(shareStart, i);
      if (server && share) {
        const device = '\\\\' + server + '\\' + share;
        // The separator after the share belongs to the root.
        return { device, root: device + '\\', rest: i < n ? i + 1 : i, absolute: true };
      }
      return { device: '', root: '\\', rest: 1, absolute: true };
    }
    if (n >= 2 && isDriveLetter(path[0]) && path[1] === ':') {
      const device = path.slice(0, 2);
      if (n >= 3 && isWinSep(path[2])) return { device, root: device + '\\', rest: 3, absolute: true };
      return { device, root: device, rest: 2, absolute: false };
    }
    if (n >= 1 && isWinSep(path[0])) return { device: '', root: '\\', rest: 1, absolute: true };
    return { device: '', root: '', rest: 0, absolute: false };
  }
  function splitWin(text) {
    return text.split(/[\\/]+/);
  }

  const win32 = {
    sep: '\\',
    delimiter: ';',
    resolve(...paths) {
      let device = '';
      let rest = '';
      let absolute = false;
      for (let i = paths.length - 1; i >= -1 && !absolute; i--) {
        let p;
        if (i >= 0) {
          p = paths[i];
          checkPath(p);
        } else {
          p = cwd();
        }
        if (p === '') continue;
        const r = winRoot(p);
        if (r.device && device && r.device.toLowerCase() !== device.toLowerCase()) continue;
        if (!device && r.device) device = r.device;
        rest = p.slice(r.rest) + '\\' + rest;
        absolute = r.absolute;
      }
      const joined = normalizeSegments(splitWin(rest), !absolute).join('\\');
      const out = device + (absolute ? '\\' : '') + joined;
      return out === '' ? '.' : out;
    },
    normalize(path) {
      checkPath(path);
      if (path === '') return '.';
      const r = winRoot(path);
      let rest = normalizeSegments(splitWin(path.slice(r.rest)), !r.absolute).join('\\');
      if (rest === '' && !r.absolute) rest = '.';
      if (rest !== '' && isWinSep(path[path.length - 1])) rest += '\\';
      if (r.device && !r.absolute) return r.device + rest;
      return rest === '' ? r.root : r.root + rest;
    },
    isAbsolute(path) {
      checkPath(path);
      return winRoot(path).absolute;
    },
    join(...paths) {
      if (paths.length === 0) return '.';
      const parts = [];
      for (const p of paths) {
        checkPath(p);
        if (p.length > 0) parts.push(p);
      }
      if (parts.length === 0) return '.';
      return win32.normalize(parts.join('\\'));
    },
    relative(from, to) {
      checkPath(from);
      checkPath(to);
      const a = win32.resolve(from);
      const b = win32.resolve(to);
      if (a.toLowerCase() === b.toLowerCase()) return '';
      const sa = trimEmpty(a.split(/\\+/));
      const sb = trimEmpty(b.split(/\\+/));
      let common = 0;
      while (common < sa.length && common < sb.length && sa[common].toLowerCase() === sb[common].toLowerCase()) {
        common++;
      }
      const up = sa.slice(common).map(() => '..');
      return up.concat(sb.slice(common)).join('\\');
    },
    toNamespacedPath(path) {
      if (typeof path !== 'string' || path === '') return path;
      const resolved = win32.resolve(path);
      if (resolved.startsWith('\\\\?\\')) return resolved;
      if (resolved.startsWith('\\\\')) return '\\\\?\\UNC\\' + resolved.slice(2);
      if (resolved.length >= 3 && isDriveLetter(resolved[0]) && resolved[1] === ':' && resolved[2] === '\\') {
        return '\\\\?\\' + resolved;
      }
      return path;
    },
    dirname(path) {
      checkPath(path);
      if (path === '') return '.';
      const r = winRoot(path);
      let end = path.length;
      while (end > r.rest && isWinSep(path[end - 1])) end--;
      let sep = -1;
      for (let i = end - 1; i >= r.rest; i--) {
        if (isWinSep(path[i])) {
          sep = i;
          break;
        }
      }
      if (sep === -1) return r.root || r.device || '.';
      let cut = sep;
      while (cut > r.rest && isWinSep(path[cut - 1])) cut--;
      return cut <= r.rest ? r.root || '.' : path.slice(0, cut);
    },
    basename(path, suffix) {
      checkPath(path);
      if (suffix !== undefined) checkPath(suffix);
      const r = winRoot(path);
      const rootEnd = r.device && !r.absolute ? 2 : r.rest;
      return baseWith(path, rootEnd, isWinSep, suffix);
    },
    extname(path) {
      checkPath(path);
      return extOf(win32.basename(path));
    },
    format: formatWith('\\'),
    parse(path) {
      checkPath(path);
      return parseWith(win32, path, winRoot(path).root);
    },
    matchesGlob: matchesGlobWith(true),
  };
  win32._makeLong = win32.toNamespacedPath;
  posix._makeLong = posix.toNamespacedPath;

  posix.posix = posix;
  posix.win32 = win32;
  win32.posix = posix;
  win32.win32 = win32;
  return native.isWindows ? win32 : posix;
});
