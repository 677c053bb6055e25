// Each native exception kind, the script error it becomes, and the way back: a script
// error thrown inside a native callback reaches native code and returns as text.
// Returns the mismatches, one per line (empty when all cases hold).
const message = "50% done %s %d";
const cases = [
  ["invalid_argument", "TypeError", message],
  ["out_of_range", "RangeError", message],
  ["runtime_error", "Error", message],
  ["logic_error", "Error", message],
  ["bad_alloc", "InternalError", "out of memory"],
  ["unknown", "InternalError", "Unknown error"],
  ["script_error", "SyntaxError", message],  // thrown in the engine, then qjs::exception
];

const failures = [];
for (const [kind, name, text] of cases) {
  try {
    native.throwKind(kind, message);
    failures.push(`${kind}: did not throw`);
  } catch (e) {
    if (!(e instanceof globalThis[name])) failures.push(`${kind}: ${e.name} is not a ${name}`);
    if (e.message !== text) failures.push(`${kind}: message ${JSON.stringify(e.message)}`);
  }
}

const back = [
  [() => { throw new RangeError("from script"); }, "RangeError: from script"],
  [() => { throw new TypeError(message); }, `TypeError: ${message}`],
  [() => native.throwKind("out_of_range", "native, script, native"), "RangeError: native, script, native"],
  [() => 42, "returned"],
];
for (const [fn, expected] of back) {
  const got = native.callBack(fn);
  if (got !== expected) failures.push(`back: ${JSON.stringify(got)} instead of ${JSON.stringify(expected)}`);
}
failures.join("\n");
