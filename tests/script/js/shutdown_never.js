export function shutdown() {
  return new Promise(() => {});
}
