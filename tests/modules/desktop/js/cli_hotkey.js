// A command-line run without a display: both calls answer 0 and the run finishes.
import * as hotkey from 'hotkey';

globalThis.answers = [hotkey.register('ctrl+k', () => {}), hotkey.watchAlt(() => {})];
globalThis.__cli_exit_code = 0;
globalThis.__cli_done = true;
export function update() {}
