// Native functions behave like script functions; returns the mismatches, one per line.
const failures = [];
const check = (what, got, expected) => {
  if (got !== expected) failures.push(`${what}: ${JSON.stringify(got)} instead of ${JSON.stringify(expected)}`);
};
const thrown = (fn) => {
  try { fn(); return "no throw"; } catch (e) { return `${e.name}: ${e.message}`; }
};

check("typeof", typeof native.add, "function");
check("prototype", Object.getPrototypeOf(native.add), Function.prototype);
check("name", native.add.name, "add");
check("length", native.add.length, 2);
check("call", native.add.call(null, 2, 3), 5);
check("apply", native.add.apply(null, [4, 5]), 9);
check("bind", native.add.bind(null, 10)(1), 11);
check("too few", thrown(() => native.add(1)), "TypeError: Expected at least 2 arguments but received 1");
check("none", thrown(() => native.add()), "TypeError: Expected at least 2 arguments but received 0");
check("extra ignored", native.add(1, 2, 3), 3);
check("coercion", native.add("4", true), 5);
check("new", thrown(() => new native.add(1, 2)).startsWith("TypeError"), true);
check("optional missing", native.greet("ann"), "hello ann");
check("optional given", native.greet("ann", "bye"), "bye ann");
check("optional length", native.greet.length, 1);
check("rest", native.join("-", "a", 1, true), "a-1-true");
check("rest empty", native.join("+"), "");
check("vector", JSON.stringify(native.twice([1, 2, 3])), "[2,4,6]");
check("this", native.self.call({ tag: "me" }), "me");
check("callback", native.apply2((a, b) => a * b, 6, 7), 42);
check("returned function", native.adder(5)(6), 11);
check("conversion throws", thrown(() => native.add(Symbol("s"), 1)),
      "TypeError: cannot convert symbol to number");
failures.join("\n");
