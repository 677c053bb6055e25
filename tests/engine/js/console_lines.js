// One console call per case; the test compares the lines the log channel received.
console.log("a", "", "b");
console.log("", "x");
console.info(1, { toString() { throw new Error("skipped"); } }, null, undefined);
console.warn("w", [1, 2]);
console.error(new TypeError("bad"));
console.debug();
console.log("tab\there");
"done";
