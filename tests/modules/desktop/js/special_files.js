// Desktop and storage calls handed names that are no regular files (a FIFO, a socket, a
// device, a link to the FIFO), made from a timer: each answers its failure at once and the
// script's timers go on.
import * as clipboard from 'clipboard';
import * as sqlite from 'plim:sqlite';
import * as tray from 'tray';

// SQLite's failure is an error with the code 14 ("unable to open database file").
const opens = (path, readonly) => {
  try {
    sqlite.close(sqlite.open(path, {readonly}));
    return true;
  } catch (e) {
    return e.code === 14 ? false : String(e.code);
  }
};

globalThis.answers = [];
globalThis.after = false;
globalThis.created = tray.createTray({tooltip: 'special'});
globalThis.probe = (paths) => {
  setTimeout(() => {
    for (const path of paths) answers.push(clipboard.setImage(path), tray.setIcon(path), opens(path, true), opens(path, false));
    setTimeout(() => { globalThis.after = true; }, 1);
  }, 1);
};
export function update() {}
