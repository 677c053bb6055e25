// An entry written as CommonJS: loaded as an ES module, it has no module object.
module.exports = { init() {} };
