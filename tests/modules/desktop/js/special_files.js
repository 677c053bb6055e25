// Desktop calls handed names that are no regular files (a FIFO, a socket, a device, a link
// to the FIFO), made from a timer: each answers its failure at once and the script's
// timers go on.
import * as clipboard from 'clipboard';
import * as tray from 'tray';

globalThis.answers = [];
globalThis.after = false;
globalThis.created = tray.createTray({tooltip: 'special'});
globalThis.probe = (paths) => {
  setTimeout(() => {
    for (const path of paths) answers.push(clipboard.setImage(path), tray.setIcon(path));
    setTimeout(() => { globalThis.after = true; }, 1);
  }, 1);
};
export function update() {}
