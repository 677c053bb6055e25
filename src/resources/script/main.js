// The default application's entry module. Every export is optional.

let elapsed = 0;

export function init() {
  console.log("demo: init");
}

export function update(seconds) {
  elapsed += seconds;
}

export function shutdown() {
  console.log(`demo: shutdown after ${elapsed.toFixed(1)} s`);
}
