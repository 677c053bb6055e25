// A windowed run: the tray's clicks reach the script in the host's frame, though no
// clipboard or hotkey function is ever called.
import * as tray from 'tray';

globalThis.clicks = 0;
tray.on('click', () => { globalThis.clicks++; });
globalThis.created = tray.createTray({tooltip: 'host'});
export function update() {}
