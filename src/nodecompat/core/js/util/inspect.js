// The structured form of a value that format's "%o" and "%O" print: nested objects and
// arrays in braces and brackets up to a depth, quoted strings, shared references marked
// "<ref *n>" and "[Circular *n]", short entries on one line and long ones one a line.
// The completion value is inspect(value, {depth, showHidden}).
(function () {
  'use strict';
  const toTag = (v) => Object.prototype.toString.call(v);
  const breakLength = 80;
  const compact = 3;
  const maxArrayLength = 100;
  const identifier = /^[a-zA-Z_][a-zA-Z_0-9]*$/;
  const escapes = { '\n': '\\n', '\t': '\\t', '\r': '\\r', '\b': '\\b', '\f': '\\f', '\v': '\\v', '\\': '\\\\' };

  function quote(s) {
    let q = "'";
    if (s.includes("'")) {
      if (!s.includes('"')) q = '"';
      else if (!s.includes('`') && !s.includes('${')) q = '`';
    }
    let out = '';
    for (const ch of s) {
      const code = ch.charCodeAt(0);
      if (ch === q) out += '\\' + ch;
      else if (escapes[ch]) out += escapes[ch];
      else if (code < 0x20 || code === 0x7f) out += '\\x' + code.toString(16).toUpperCase().padStart(2, '0');
      else out += ch;
    }
    return q + out + q;
  }

  function primitive(v) {
    switch (typeof v) {
      case 'string': return quote(v);
      case 'number': return Object.is(v, -0) ? '-0' : String(v);
      case 'bigint': return v + 'n';
      case 'symbol': return v.toString();
      default: return String(v);
    }
  }

  function keyText(k) {
    if (typeof k === 'symbol') return '[' + k.toString() + ']';
    return identifier.test(k) ? k : quote(k);
  }

  function constructorName(v) {
    let proto = Object.getPrototypeOf(v);
    while (proto) {
      const d = Object.getOwnPropertyDescriptor(proto, 'constructor');
      if (d && typeof d.value === 'function' && d.value.name) return d.value.name;
      proto = Object.getPrototypeOf(proto);
    }
    return null;
  }

  function functionBase(fn) {
    const source = Function.prototype.toString.call(fn);
    const name = fn.name ? ': ' + fn.name : ' (anonymous)';
    if (source.startsWith('class') && /^class\b/.test(source)) return '[class ' + (fn.name || '(anonymous)') + ']';
    const tag = toTag(fn).slice(8, -1);
    const kind = tag === 'AsyncFunction' ? 'AsyncFunction' : tag === 'GeneratorFunction' ? 'GeneratorFunction'
      : tag === 'AsyncGeneratorFunction' ? 'AsyncGeneratorFunction' : 'Function';
    return '[' + kind + name + ']';
  }

  function groupArrayElements(ctx, output, value) {
    let totalLength = 0;
    let maxLength = 0;
    let outputLength = output.length;
    if (ctx.extra) outputLength--;
    const separatorSpace = 2;
    const dataLen = new Array(outputLength);
    for (let i = 0; i < outputLength; i++) {
      const len = output[i].length;
      dataLen[i] = len;
      totalLength += len + separatorSpace;
      if (maxLength < len) maxLength = len;
    }
    const actualMax = maxLength + separatorSpace;
    if (actualMax * 3 + ctx.indentation < breakLength && (totalLength / actualMax > 5 || maxLength <= 6)) {
      const averageBias = Math.sqrt(actualMax - totalLength / output.length);
      const biasedMax = Math.max(actualMax - 3 - averageBias, 1);
      const columns = Math.min(Math.round(Math.sqrt(2.5 * biasedMax * outputLength) / biasedMax),
        Math.floor((breakLength - ctx.indentation) / actualMax), compact * 4, 15);
      if (columns <= 1) return output;
      const maxLineLength = [];
      for (let i = 0; i < columns; i++) {
        let lineLength = 0;
        for (let j = i; j < output.length; j += columns) if (dataLen[j] > lineLength) lineLength = dataLen[j];
        maxLineLength.push(lineLength + separatorSpace);
      }
      let padStart = true;
      for (let i = 0; i < output.length; i++) {
        if (typeof value[i] !== 'number' && typeof value[i] !== 'bigint') {
          padStart = false;
          break;
        }
      }
      const tmp = [];
      for (let i = 0; i < outputLength; i += columns) {
        const max = Math.min(i + columns, outputLength);
        let str = '';
        let j = i;
        for (; j < max - 1; j++) {
          const cell = output[j] + ', ';
          str += padStart ? cell.padStart(maxLineLength[j - i]) : cell.padEnd(maxLineLength[j - i]);
        }
        str += padStart ? output[j].padStart(maxLineLength[j - i] - separatorSpace) : output[j];
        tmp.push(str);
      }
      if (ctx.extra) tmp.push(output[outputLength]);
      return tmp;
    }
    return output;
  }

  // One line when the entries are few, short and not nested deeply, else one a line.
  function reduce(ctx, output, base, braces, isArray, level, value) {
    const entries = output.length;
    if (isArray && entries > 6) output = groupArrayElements(ctx, output, value);
    if (ctx.currentDepth - level < compact && entries === output.length) {
      const start = output.length + ctx.indentation + braces[0].length + base.length + 10;
      let total = output.length + start;
      if (total + output.length <= breakLength) {
        for (const entry of output) total += entry.length;
        if (total <= breakLength && !base.includes('\n')) {
          const joined = output.join(', ');
          if (!joined.includes('\n')) return (base ? base + ' ' : '') + braces[0] + ' ' + joined + ' ' + braces[1];
        }
      }
    }
    const indent = '\n' + ' '.repeat(ctx.indentation);
    return (base ? base + ' ' : '') + braces[0] + indent + '  ' + output.join(',' + indent + '  ') + indent + braces[1];
  }

  function property(ctx, v, key, level, desc) {
    let text;
    if (desc.value !== undefined || !('get' in desc || 'set' in desc)) {
      ctx.indentation += 2;
      text = formatValue(ctx, desc.value, level);
      ctx.indentation -= 2;
    } else if (desc.get) {
      text = desc.set ? '[Getter/Setter]' : '[Getter]';
    } else {
      text = desc.set ? '[Setter]' : 'undefined';
    }
    const name = typeof key === 'string' && !desc.enumerable ? '[' + key + ']' : keyText(key);
    return name + ': ' + text;
  }

  function ownKeys(v, skipIndices) {
    let keys = ctxShowHidden ? Object.getOwnPropertyNames(v) : Object.keys(v);
    if (skipIndices) keys = keys.filter((k) => !(String(k >>> 0) === k && (k >>> 0) !== 0xffffffff));
    const symbols = Object.getOwnPropertySymbols(v).filter((s) => ctxShowHidden ||
      Object.prototype.propertyIsEnumerable.call(v, s));
    return keys.concat(symbols);
  }
  let ctxShowHidden = false;

  function formatValue(ctx, v, level) {
    if ((typeof v !== 'object' || v === null) && typeof v !== 'function') return primitive(v);
    const seenAt = ctx.seen.indexOf(v);
    if (seenAt >= 0) {
      let index = ctx.circular.get(v);
      if (index === undefined) {
        index = ctx.circular.size + 1;
        ctx.circular.set(v, index);
      }
      return '[Circular *' + index + ']';
    }
    return formatRaw(ctx, v, level);
  }

  function formatRaw(ctx, v, level) {
    const tag = toTag(v).slice(8, -1);
    const ctor = constructorName(v);
    // "Map(1) {", "Foo(1) [Map] {" for a subclass, "[Map(1): null prototype] {" without one.
    const sized = (name, size, open) => (ctor === name ? name + '(' + size + ') ' + open
      : ctor === null ? '[' + name + '(' + size + '): null prototype] ' + open
        : ctor + '(' + size + ') [' + name + '] ' + open);
    let base = '';
    let braces = ['{', '}'];
    let isArray = false;
    let output = [];
    let entries = null;
    let skipIndices = false;
    let keys;
    if (Array.isArray(v)) {
      isArray = true;
      skipIndices = true;
      braces = [ctor === 'Array' ? '[' : ctor === null ? '[Array(' + v.length + '): null prototype] [' : ctor + '(' + v.length + ') [', ']'];
      entries = () => {
        const out = [];
        const n = Math.min(v.length, maxArrayLength);
        let holes = 0;
        const flush = () => {
          if (holes) out.push('<' + holes + ' empty item' + (holes > 1 ? 's' : '') + '>');
          holes = 0;
        };
        for (let i = 0; i < n; i++) {
          if (!Object.prototype.hasOwnProperty.call(v, i)) { holes++; continue; }
          flush();
          out.push(formatEntry(ctx, v[i], level));
        }
        flush();
        if (v.length > n) {
          ctx.extra = true;
          out.push('... ' + (v.length - n) + ' more item' + (v.length - n > 1 ? 's' : ''));
        }
        return out;
      };
    } else if (ArrayBuffer.isView(v) && tag !== 'DataView') {
      isArray = true;
      skipIndices = true;
      const isBuffer = typeof Buffer === 'function' && v instanceof Buffer;
      if (isBuffer) {
        const bytes = [];
        for (let i = 0; i < Math.min(v.length, 50); i++) bytes.push(v[i].toString(16).padStart(2, '0'));
        const more = v.length > 50 ? ' ... ' + (v.length - 50) + ' more byte' + (v.length - 50 > 1 ? 's' : '') : '';
        const rest = ownKeys(v, true).map((k) => property(ctx, v, k, level, Object.getOwnPropertyDescriptor(v, k)));
        return '<' + (ctor || 'Buffer') + (bytes.length ? ' ' + bytes.join(' ') : '') + more +
          (rest.length ? ', ' + rest.join(', ') : '') + '>';
      }
      braces = [(ctor || tag) + '(' + v.length + ') [', ']'];
      entries = () => {
        const out = [];
        for (let i = 0; i < Math.min(v.length, maxArrayLength); i++) out.push(primitive(v[i]));
        if (v.length > maxArrayLength) {
          ctx.extra = true;
          out.push('... ' + (v.length - maxArrayLength) + ' more items');
        }
        if (ctxShowHidden) {
          for (const k of ['BYTES_PER_ELEMENT', 'length', 'byteLength', 'byteOffset']) out.push('[' + k + ']: ' + v[k]);
          out.push('[buffer]: ArrayBuffer { byteLength: ' + v.buffer.byteLength + ' }');
        }
        return out;
      };
    } else if (tag === 'Map') {
      braces = [sized('Map', v.size, '{'), '}'];
      entries = () => [...v].map(([k, x]) => formatEntry(ctx, k, level) + ' => ' + formatEntry(ctx, x, level));
    } else if (tag === 'Set') {
      braces = [sized('Set', v.size, '{'), '}'];
      isArray = true;
      entries = () => [...v].map((x) => formatEntry(ctx, x, level));
    } else if (typeof v === 'function') {
      base = functionBase(v);
      if (ctor === null) base = '[' + base.slice(1, -1) + ' (null prototype)]';
    } else if (tag === 'RegExp') {
      base = RegExp.prototype.toString.call(v);
    } else if (tag === 'Date') {
      base = Number.isNaN(v.getTime()) ? 'Invalid Date' : Date.prototype.toISOString.call(v);
    } else if (v instanceof Error) {
      base = v.stack ? String(v.stack) : Error.prototype.toString.call(v);
      if (ctx.indentation) base = base.split('\n').join('\n' + ' '.repeat(ctx.indentation));
    } else if (['Number', 'String', 'Boolean', 'BigInt', 'Symbol'].includes(tag) && typeof v.valueOf === 'function') {
      let inner;
      try { inner = primitive(globalThis[tag].prototype.valueOf.call(v)); } catch (e) { inner = undefined; }
      if (inner !== undefined) {
        base = '[' + tag + ': ' + inner + ']';
        if (tag === 'String') skipIndices = true;
      }
    } else if (tag === 'ArrayBuffer' || tag === 'SharedArrayBuffer') {
      const bytes = [...new Uint8Array(v, 0, Math.min(v.byteLength, 50))].map((b) => b.toString(16).padStart(2, '0'));
      entries = () => ['[Uint8Contents]: <' + bytes.join(' ') + (v.byteLength > 50 ? ' ... ' + (v.byteLength - 50) +
        ' more bytes' : '') + '>', 'byteLength: ' + v.byteLength];
      braces = [tag + ' {', '}'];
    } else if (tag === 'Promise' || tag === 'WeakMap' || tag === 'WeakSet') {
      braces = [tag + ' {', '}'];
      entries = () => ['<' + (tag === 'Promise' ? 'unknown' : 'items unknown') + '>'];
    } else {
      const tagged = tag !== 'Object' && tag !== 'Error' && tag !== ctor ? ' [' + tag + ']' : '';
      if (ctor === null) braces[0] = '[Object: null prototype]' + tagged + ' {';
      else if (ctor !== 'Object' || tagged) braces[0] = ctor + tagged + ' {';
    }
    keys = ownKeys(v, skipIndices);
    if (typeof v === 'function') keys = keys.filter((k) => ctxShowHidden || k !== 'prototype');
    if (Array.isArray(v) && ctxShowHidden) keys = keys.filter((k) => k !== 'length');
    if (v instanceof Error) keys = keys.filter((k) => k !== 'stack' && k !== 'message');
    // Nothing inside: printed whole even past the depth, and not counted as a level.
    const size = Array.isArray(v) || (isArray && tag !== 'Set') ? v.length : tag === 'Map' || tag === 'Set' ? v.size : null;
    const hiddenLength = ctxShowHidden && (Array.isArray(v) || ArrayBuffer.isView(v));
    if (keys.length === 0 && !hiddenLength && (entries === null || size === 0)) return base || braces[0] + braces[1];
    if (level > ctx.depth) {
      const name = Array.isArray(v) ? 'Array' : ctor || 'Object';
      return '[' + name + ']';
    }
    ctx.seen.push(v);
    ctx.currentDepth = level;
    const savedExtra = ctx.extra;
    ctx.extra = false;
    if (entries) output = entries();
    for (const k of keys) output.push(property(ctx, v, k, level + 1, Object.getOwnPropertyDescriptor(v, k)));
    if (Array.isArray(v) && ctxShowHidden) output.push('[length]: ' + v.length);
    ctx.seen.pop();
    let result = reduce(ctx, output, base, braces, isArray, level, v);
    ctx.extra = savedExtra;
    const index = ctx.circular.get(v);
    if (index !== undefined) result = '<ref *' + index + '> ' + result;
    return result;
  }

  function formatEntry(ctx, v, level) {
    ctx.indentation += 2;
    const text = formatValue(ctx, v, level + 1);
    ctx.indentation -= 2;
    return text;
  }

  return function inspect(value, options) {
    const opts = options || {};
    const ctx = {
      depth: opts.depth === undefined ? 2 : opts.depth === null ? Infinity : opts.depth,
      seen: [],
      circular: new Map(),
      indentation: 0,
      currentDepth: 0,
      extra: false,
    };
    const saved = ctxShowHidden;
    ctxShowHidden = !!opts.showHidden;
    try {
      return formatValue(ctx, value, 0);
    } finally {
      ctxShowHidden = saved;
    }
  };
})();
