// The module builtin: `Module` with the native members (builtinModules, isBuiltin,
// createRequire, _cache, globalPaths) copied onto it.
(function (native) {
  'use strict';
  function Module(id, parent) {
    if (!(this instanceof Module)) return new Module(id, parent);
    this.id = id === undefined ? '' : String(id);
    const cut = Math.max(this.id.lastIndexOf('/'), this.id.lastIndexOf('\\'));
    this.path = cut < 0 ? '.' : cut === 0 ? this.id[0] : this.id.slice(0, cut);
    this.exports = {};
    this.filename = null;
    this.loaded = false;
    this.children = [];
  }
  for (const key of Object.keys(native)) Module[key] = native[key];
  Module.Module = Module;
  Module.prototype.require = function (specifier) {
    if (this.filename === '' || this.filename === null || this.filename === undefined) {
      throw new Error('Module filename must be set before require()');
    }
    return Module.createRequire(this.filename)(specifier);
  };
  return Module;
});
