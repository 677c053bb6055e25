// The default application's entry module. Every export is optional. The page asks the
// script for a greeting once the host reports "app:ready"; the two checks of --plim-smoke
// ("version" and "ping") are answered here too.
import * as plim from 'plim';

let elapsed = 0;
let greetings = 0;

export function init() {
  plim.registerHandler('version', () => ({ engine: 'plim' }));
  plim.registerHandler('ping', (payload) => ({ ok: true, echo: payload }));
  plim.registerHandler('demo.greet', (payload) => {
    greetings += 1;
    const who = payload && typeof payload.name === 'string' ? payload.name : 'page';
    return { text: `Hello, ${who}: this answer comes from main.js`, count: greetings };
  });
  plim.on('demo.shown', (payload) => {
    console.log(`demo: page shows the answer ${JSON.stringify(payload)}`);
  });
  console.log('demo: init');
}

export function update(seconds) {
  elapsed += seconds;
}

export function shutdown() {
  console.log(`demo: shutdown after ${elapsed.toFixed(1)} s`);
}
