// Exposes plim:workspace to the tests' global scripts.
import * as workspace from 'plim:workspace';
globalThis.workspace = workspace;
