// Exposes the plim module to the tests' global scripts and answers unhandled names.
import * as plim from 'plim';
globalThis.plim = plim;
globalThis.seen = [];
export function on_event(name, payload) {
  globalThis.seen.push([name, payload]);
  return globalThis.onEventResult;
}
