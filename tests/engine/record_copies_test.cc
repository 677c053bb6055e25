#include <gtest/gtest.h>

#include "engine/record_copies.h"
#include "engine_fixture.h"

namespace {

using engine_testing::Engine;

JSValue copy_native(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return qjs_copy_record(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
}

// A copy shares its record's shape until either changes: every change below must stay with
// the object it was made on, whether it rewrites a value, adds, deletes, redefines or
// freezes, and the record keeps its own fields and order.
TEST(RecordCopies, CopiesAreIndependentOfTheirRecord) {
  Engine e;
  JSContext* ctx = e.ctx().ctx;
  JS_SetPropertyStr(ctx, e.ctx().global().get(), "copy", JS_NewCFunction(ctx, &copy_native, "copy", 1));
  EXPECT_EQ(e.run(R"(
    const proto = { kind() { return 'p'; } };
    const fresh = { a: 1, list: null, s: 'x' };
    const rows = [];
    const one = copy(fresh);
    one.list = [1];
    const two = copy(fresh);
    two.added = 2;
    const three = copy(fresh);
    delete three.a;
    const four = copy(fresh);
    Object.defineProperty(four, 's', { writable: false });
    const five = copy(fresh);
    Object.freeze(five);
    const six = copy(fresh);
    Object.setPrototypeOf(six, null);
    rows.push(JSON.stringify([fresh, one, two, three, four, five, six]));
    rows.push(Object.keys(copy(two)).join());
    rows.push(String(Object.getOwnPropertyDescriptor(fresh, 's').writable), String(Object.isFrozen(fresh)));
    rows.push(String(Object.getPrototypeOf(fresh) === Object.prototype), String(Object.getPrototypeOf(six)));
    rows.push(copy(Object.assign(Object.create(proto), { a: 1 })).kind());
    rows.join(' ')
  )"),
            R"([{"a":1,"list":null,"s":"x"},{"a":1,"list":[1],"s":"x"},{"a":1,"list":null,"s":"x","added":2},)"
            R"({"list":null,"s":"x"},{"a":1,"list":null,"s":"x"},{"a":1,"list":null,"s":"x"},)"
            R"({"a":1,"list":null,"s":"x"}] a,list,s,added true false true null p)");
}

TEST(RecordCopies, OnlyPlainRecordsAreCopied) {
  Engine e;
  JSContext* ctx = e.ctx().ctx;
  JS_SetPropertyStr(ctx, e.ctx().global().get(), "copy", JS_NewCFunction(ctx, &copy_native, "copy", 1));
  const char* refused[] = {
      "copy(1)",
      "copy([1, 2])",
      "copy(() => 1)",
      "copy({ get a() { return 1; } })",
      "copy(Object.preventExtensions({ a: 1 }))",
      "const o = { a: 1, b: 2 }; delete o.a; copy(o)",
  };
  for (const char* source : refused) {
    EXPECT_EQ(e.run(source), "throws TypeError: not a record") << source;
  }
}

}  // namespace
