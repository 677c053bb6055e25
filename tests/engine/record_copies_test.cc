#include <gtest/gtest.h>

#include "engine/record_copies.h"
#include "engine_fixture.h"

namespace {

using engine_testing::Engine;

JSValue copy_native(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return qjs_copy_record(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
}

JSValue make_native(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return qjs_make_record(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
}

// copyWith(record, key, value): a copy whose property `key` holds `value`.
JSValue copy_with_native(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 3) return JS_ThrowTypeError(ctx, "three arguments");
  const JSAtom atom = JS_ValueToAtom(ctx, argv[1]);
  JSValue copy = qjs_copy_record_with(ctx, argv[0], 1, &atom, &argv[2]);
  JS_FreeAtom(ctx, atom);
  return copy;
}

void install(Engine& e) {
  JSContext* ctx = e.ctx().ctx;
  JSValue global = e.ctx().global().get();
  JS_SetPropertyStr(ctx, global, "copy", JS_NewCFunction(ctx, &copy_native, "copy", 1));
  JS_SetPropertyStr(ctx, global, "make", JS_NewCFunction(ctx, &make_native, "make", 1));
  JS_SetPropertyStr(ctx, global, "copyWith", JS_NewCFunction(ctx, &copy_with_native, "copyWith", 3));
}

// A copy shares its record's shape until either changes: every change below must stay with
// the object it was made on, whether it rewrites a value, adds, deletes, redefines or
// freezes, and the record keeps its own fields and order.
TEST(RecordCopies, CopiesAreIndependentOfTheirRecord) {
  Engine e;
  install(e);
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

// A record made from an object of any history (a changed prototype, a deleted field, an
// accessor, a private-like field that may not be written) copies as the object reads, and
// leaves out the object's own objects but keeps its functions.
TEST(RecordCopies, RecordsAreMadeFromObjectsOfAnyShape) {
  Engine e;
  install(e);
  EXPECT_EQ(e.run(R"(
    const proto = { hello() { return 'hi ' + this.n; } };
    const fn = () => 1;
    const o = { gone: 1, n: 1, list: [1], fn };
    Object.setPrototypeOf(o, proto);
    delete o.gone;
    Object.defineProperty(o, 'twice', { get() { return this.n * 2; }, enumerable: true, configurable: true });
    Object.defineProperty(o, 'id', { value: 7, writable: false, enumerable: false, configurable: false });
    const record = make(o);
    const a = copyWith(record, 'id', 8);
    const b = copy(record);
    b.n = 5;
    [Reflect.ownKeys(a).join(), a.hello(), b.hello(), b.twice, String(a.list), a.fn === fn, a.id, b.id,
     JSON.stringify(Object.getOwnPropertyDescriptor(a, 'id')), Object.getPrototypeOf(a) === proto].join(' ')
  )"),
            R"(n,list,fn,twice,id hi 1 hi 5 10 undefined true 8 7 {"value":8,"writable":false,"enumerable":false,)"
            R"("configurable":false} true)");
}

TEST(RecordCopies, OnlyPlainRecordsAreCopied) {
  Engine e;
  install(e);
  const char* refused[] = {
      "copy(1)",
      "copy([1, 2])",
      "copy(() => 1)",
      "copy(Object.preventExtensions({ a: 1 }))",
      "const o = { a: 1, b: 2 }; delete o.a; copy(o)",
      "copyWith({ a: 1 }, 'b', 2)",
      "copyWith({ get a() { return 1; } }, 'a', 2)",
      "make([1])",
      "make(new Map())",
  };
  for (const char* source : refused) {
    EXPECT_EQ(e.run(source), "throws TypeError: not a record") << source;
  }
}

}  // namespace
