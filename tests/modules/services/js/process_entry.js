// Exposes plim:process to the tests' global scripts.
import * as proc from 'plim:process';
globalThis.proc = proc;
