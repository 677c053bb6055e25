// The vfs module over the embedded user interface; returns the mismatches, one per line.
const failures = [];
const check = (what, got, expected) => {
  if (got !== expected) failures.push(`${what}: ${JSON.stringify(got)} instead of ${JSON.stringify(expected)}`);
};
const thrown = (fn) => {
  try { fn(); return "no throw"; } catch (e) { return `${e.name}: ${e.message}`; }
};

const existence = [
  ["app/index.html", true],
  ["app\\index.html", true],
  ["/./app/index.html", true],
  ["app", false],
  ["missing.txt", false],
  [undefined, false],
];
for (const [path, expected] of existence) check(`exists(${path})`, vfs.exists(path), expected);
check("exists()", thrown(() => vfs.exists()), "TypeError: Expected at least 1 arguments but received 0");

const page = vfs.readFileSync("app/index.html");
check("page is text", typeof page, "string");
check("page starts", page.startsWith("<!doctype html>") || page.startsWith("<!DOCTYPE html>"), true);
check("read twice", vfs.readFileSync("app/index.html"), page);
check("encoding ignored", vfs.readFileSync("app/index.html", "utf8"), page);
check("missing", thrown(() => vfs.readFileSync("missing.txt")), "Error: VFS: file not found: missing.txt");
check("missing keeps the text", thrown(() => vfs.readFileSync("./missing.txt")),
      "Error: VFS: file not found: ./missing.txt");
check("readFileSync()", thrown(() => vfs.readFileSync()), "TypeError: Expected at least 1 arguments but received 0");
check("order", Object.keys(vfs).join(), "exists,readFileSync");
globalThis.page = page;
failures.join("\n");
