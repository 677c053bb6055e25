globalThis.shutdownCalls = 0;
export function shutdown() {
  globalThis.shutdownCalls++;
  throw new Error('no way');
}
