// Loaded through a require made by module.createRequire from a file URL.
module.exports = { answer: 42 };
