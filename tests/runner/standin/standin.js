// What the headless runner puts in place of the process object's script side until the
// real one exists: process.exit and exitCode.
(function (process) {
  'use strict';
  process.exitCode = undefined;
  process.exit = function (code) {
    if (code !== undefined) process.exitCode = code;
    const c = process.exitCode === undefined ? 0 : process.exitCode | 0;
    if (process._beginExit(c)) process.emit('exit', c);
    process._reallyExit(c);
  };
});
