// A null run export is kept: start does not stand in for it.
export const run = null;
export function start() {}
