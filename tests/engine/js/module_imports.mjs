// Imports the native module "native:config" and two provider-supplied modules, and
// records what it saw on globalThis.seen.
import { value, label } from "native:config";
import * as lib from "lib/with-url";
import plain from "lib/no-url";

globalThis.seen = JSON.stringify({
  value,
  label,
  libUrl: lib.url,
  libMain: lib.main,
  plainUrl: plain,
});
