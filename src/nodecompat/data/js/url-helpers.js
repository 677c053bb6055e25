// The url module's script helpers: Punycode domains, urlToHttpOptions and the script
// faces of the file-URL conversions. The text's value is the installer function.
(function installUrlHelpers(module, native) {
  'use strict';
  const URLClass = module.URL;

  // Bootstring with the Punycode parameters.
  const BASE = 36, TMIN = 1, TMAX = 26, SKEW = 38, DAMP = 700, INITIAL_BIAS = 72, INITIAL_N = 128;

  function adapt(delta, numPoints, firstTime) {
    delta = firstTime ? Math.floor(delta / DAMP) : delta >> 1;
    delta += Math.floor(delta / numPoints);
    let k = 0;
    while (delta > ((BASE - TMIN) * TMAX) >> 1) {
      delta = Math.floor(delta / (BASE - TMIN));
      k += BASE;
    }
    return k + Math.floor(((BASE - TMIN + 1) * delta) / (delta + SKEW));
  }

  function digitChar(d) {
    return String.fromCharCode(d < 26 ? 97 + d : 22 + d);
  }

  function digitValue(code) {
    if (code >= 48 && code <= 57) return code - 22;
    if (code >= 65 && code <= 90) return code - 65;
    if (code >= 97 && code <= 122) return code - 97;
    throw new RangeError('Invalid punycode digit');
  }

  function encode(text) {
    const input = Array.from(text, (ch) => ch.codePointAt(0));
    let output = '';
    for (const cp of input) if (cp < 0x80) output += String.fromCharCode(cp);
    const basic = output.length;
    let handled = basic;
    if (basic > 0) output += '-';
    let n = INITIAL_N, delta = 0, bias = INITIAL_BIAS;
    while (handled < input.length) {
      let m = Infinity;
      for (const cp of input) if (cp >= n && cp < m) m = cp;
      delta += (m - n) * (handled + 1);
      n = m;
      for (const cp of input) {
        if (cp < n) delta++;
        if (cp !== n) continue;
        let q = delta;
        for (let k = BASE; ; k += BASE) {
          const t = k <= bias ? TMIN : k >= bias + TMAX ? TMAX : k - bias;
          if (q < t) break;
          output += digitChar(t + ((q - t) % (BASE - t)));
          q = Math.floor((q - t) / (BASE - t));
        }
        output += digitChar(q);
        bias = adapt(delta, handled + 1, handled === basic);
        delta = 0;
        handled++;
      }
      delta++;
      n++;
    }
    return output;
  }

  function decode(text) {
    const output = [];
    const delimiter = text.lastIndexOf('-');
    const basicEnd = delimiter < 0 ? 0 : delimiter;
    for (let j = 0; j < basicEnd; j++) output.push(text.charCodeAt(j));
    let n = INITIAL_N, bias = INITIAL_BIAS, i = 0;
    for (let index = delimiter < 0 ? 0 : delimiter + 1; index < text.length;) {
      const oldi = i;
      let w = 1;
      for (let k = BASE; ; k += BASE) {
        if (index >= text.length) throw new RangeError('Invalid punycode label');
        const digit = digitValue(text.charCodeAt(index++));
        i += digit * w;
        const t = k <= bias ? TMIN : k >= bias + TMAX ? TMAX : k - bias;
        if (digit < t) break;
        w *= BASE - t;
      }
      const count = output.length + 1;
      bias = adapt(i - oldi, count, oldi === 0);
      n += Math.floor(i / count);
      i %= count;
      output.splice(i++, 0, n);
    }
    return String.fromCodePoint(...output);
  }

  const SEPARATORS = /[.\u3002\uFF0E\uFF61]/;

  function mapLabels(domain, map) {
    return String(domain).split(SEPARATORS).map(map).join('.');
  }

  function domainToASCII(domain) {
    try {
      return mapLabels(domain, (label) =>
        /[^\x00-\x7F]/.test(label) ? 'xn--' + encode(label.toLowerCase()) : label.toLowerCase());
    } catch {
      return '';
    }
  }

  function domainToUnicode(domain) {
    try {
      return mapLabels(domain, (label) =>
        label.slice(0, 4).toLowerCase() === 'xn--' ? decode(label.slice(4).toLowerCase()) : label);
    } catch {
      return '';
    }
  }

  function pathToFileURL(path) {
    return new URLClass(native.pathToFileURL(String(path)));
  }

  function fileURLToPath(input) {
    const href = input !== null && typeof input === 'object' && typeof input.href === 'string'
      ? input.href : String(input);
    return native.fileURLToPath(href);
  }

  function urlToHttpOptions(input) {
    const url = input instanceof URLClass ? input : new URLClass(String(input));
    const options = {
      protocol: url.protocol,
      // A connection wants the address itself, not its bracketed URL form.
      hostname: url.hostname.startsWith('[') ? url.hostname.slice(1, -1) : url.hostname,
      hash: url.hash,
      search: url.search,
      pathname: url.pathname,
      path: `${url.pathname || ''}${url.search || ''}`,
      href: url.href,
    };
    if (url.port !== '') options.port = Number(url.port);
    if (url.username || url.password) {
      options.auth = `${decodeURIComponent(url.username)}:${decodeURIComponent(url.password)}`;
    }
    return options;
  }

  module.domainToASCII = domainToASCII;
  module.domainToUnicode = domainToUnicode;
  module.pathToFileURL = pathToFileURL;
  module.fileURLToPath = fileURLToPath;
  module.urlToHttpOptions = urlToHttpOptions;
  return module;
})
