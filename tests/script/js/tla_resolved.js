await Promise.resolve();
export function run() {}
