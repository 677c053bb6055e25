export function shutdown() {
  return new Promise((resolve) => setTimeout(resolve, 100));
}
