export function shutdown() {
  return new Promise((resolve, reject) => setTimeout(() => reject(new Error('refused')), 10));
}
