// The hello application's entry: an ES module whose exports the host calls. init runs
// once when the script world has started, shutdown once when the application quits.
import * as plim from 'plim';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// A file beside this script is found from the script's own URL: a relative path alone
// would be read from the working folder, wherever the program was started.
const here = dirname(fileURLToPath(import.meta.url));

let seconds = 0;
let timer = null;

export function init() {
  const greeting = readFileSync(join(here, 'greeting.txt'), 'utf8').trim();

  // The page calls this with window.Plim.invoke('hello.greet', {name}); what it returns
  // (or a promise's value) is the page's answer.
  plim.registerHandler('hello.greet', (payload) => {
    const who = payload && typeof payload.name === 'string' ? payload.name : 'stranger';
    return { text: `${greeting}, ${who}!` };
  });

  // Every second the page gets the event "hello.tick".
  timer = setInterval(() => {
    seconds += 1;
    plim.emit('hello.tick', { seconds });
  }, 1000);

  // Events the page sends with window.Plim.emit.
  plim.on('hello.shown', (payload) => {
    console.log(`hello: the page shows ${JSON.stringify(payload)}`);
  });
  console.log('hello: init');
}

export function shutdown() {
  clearInterval(timer);
  console.log(`hello: shutdown after ${seconds} s`);
}
