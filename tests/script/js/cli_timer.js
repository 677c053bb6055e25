// A command-line run that declares itself done while a timer still runs.
globalThis.events = [];
process.on('beforeExit', (code) => events.push('beforeExit:' + code));
process.on('exit', (code) => events.push('exit:' + code));
globalThis.__cli_exit_code = 3;
globalThis.__cli_done = true;
setTimeout(() => events.push('timer'), 1000);
