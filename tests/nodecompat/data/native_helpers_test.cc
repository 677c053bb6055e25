// The helpers other native modules use to hand bytes to scripts and take them back.

#include <gtest/gtest.h>

#include "byte_text.h"
#include "data_fixture.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/byte_view.h"

namespace {

using namespace NodeCompat::Qjs;
using data_testing::DataEngine;
using data_testing::hex;

// Deletes the global class, then calls make_buffer again and checks that the very same class
// object returns. A freshly made class would fail instanceof for buffers created earlier.
TEST(BufferHelpers, MakeBufferReinstallsTheContextsOwnClass) {
  DataEngine e;
  JSContext* ctx = e.ctx().ctx;
  qjs::Value first = make_buffer(e.context, {1, 2});
  e.ctx().global().set("first", first);
  EXPECT_EQ(e.run("globalThis.Original = Buffer; first instanceof Buffer"), "true");
  EXPECT_EQ(e.run("delete globalThis.Buffer; typeof Buffer"), "undefined");
  EXPECT_TRUE(is_buffer(ctx, first.get())) << "the class outlives the global";
  // The empty list does two jobs: the call puts the global back, and its result must be a real
  // buffer of length 0.
  qjs::Value second = make_buffer(e.context, {});
  e.ctx().global().set("made", second);
  EXPECT_EQ(e.run("[Buffer === Original, made instanceof Buffer, first instanceof Buffer, made.length].join()"),
            "true,true,true,0");
  EXPECT_FALSE(make_buffer(nullptr, {1}).isObject());
  // Here the global is overwritten, not deleted. The prototype is compared through Original
  // because instanceof against the number 1 would throw.
  EXPECT_EQ(e.run("globalThis.Buffer = 1; typeof Buffer"), "number");
  EXPECT_TRUE(is_buffer(ctx, second.get()));
  qjs::Value third(ctx, new_buffer_object(ctx, nullptr, 0));
  e.ctx().global().set("third", third);
  EXPECT_EQ(e.run("Object.getPrototypeOf(third) === Original.prototype"), "true");
}

// The class a context keeps goes with it, whether its Node layer was torn down or not,
// while buffers of it are still alive; a class let go is made again from the global.
TEST(BufferHelpers, TheKeptClassGoesWithItsContext) {
  // Round 0 destroys the engine with the buffers still reachable from its globals; round 1 first
  // tears the buffer layer down by hand.
  for (int round = 0; round < 2; ++round) {
    DataEngine e;
    JSContext* ctx = e.ctx().ctx;
    e.ctx().global().set("kept", make_buffer(e.context, {7}));
    qjs::Value view = e.ctx().eval("new ArrayBuffer(4)", "<view>");
    // Byte offset 1 and length 2 inside a 4-byte ArrayBuffer, hence window.length is 2.
    e.ctx().global().set("window", qjs::Value(ctx, new_buffer_view(ctx, view.get(), 1, 2)));
    EXPECT_EQ(e.run("[kept instanceof Buffer, window instanceof Buffer, window.length].join()"), "true,true,2");
    if (round == 1) {
      teardown_buffer_objects(ctx);
      EXPECT_EQ(e.run("globalThis.Later = class extends Uint8Array {}; globalThis.Buffer = Later; 1"), "1");
      e.ctx().global().set("later", qjs::Value(ctx, new_buffer_object(ctx, nullptr, 0)));
      EXPECT_EQ(e.run("later instanceof Later"), "true") << "no class kept: the global's";
    }
  }
}

TEST(BufferHelpers, ByteViewsTakeTypedArrayWindowsOnly) {
  DataEngine e;
  JSContext* ctx = e.ctx().ctx;
  // The Int16Array starts at byte 2 and holds 3 elements, so the view must report 3 * 2 = 6 bytes
  // and begin with the value 2. Sizes are in bytes, not elements.
  qjs::Value i16 = e.ctx().eval("const ab = new ArrayBuffer(8); new Uint8Array(ab).set([0,1,2,3,4,5,6,7]);"
                                "new Int16Array(ab, 2, 3)", "<view>");
  auto view = acquire_byte_view(ctx, i16.get());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->size, 6u);
  EXPECT_EQ(view->data[0], 2);
  ByteView moved = std::move(*view);
  EXPECT_FALSE(view->valid());
  EXPECT_TRUE(moved.valid());
  moved = std::move(moved);
  EXPECT_TRUE(moved.valid()) << "self-move keeps the view";
  moved.reset();
  EXPECT_FALSE(moved.valid());

  // The first four are not typed arrays. The last is one, but transfer() has detached its buffer,
  // so there are no bytes left to view.
  for (const char* refused : {"new DataView(new ArrayBuffer(4))", "new ArrayBuffer(4)", "'text'", "[1, 2]",
                              "(() => { const a = new ArrayBuffer(4); const v = new Uint8Array(a); a.transfer(); return v; })()"}) {
    qjs::Value v = e.ctx().eval(refused, "<refused>");
    EXPECT_FALSE(acquire_byte_view(ctx, v.get())) << refused;
    EXPECT_FALSE(JS_HasException(ctx)) << refused;
  }
  EXPECT_FALSE(acquire_byte_view(nullptr, i16.get()));
}

TEST(BufferHelpers, AppendJsBytes) {
  DataEngine e;
  JSContext* ctx = e.ctx().ctx;
  struct Case {
    const char* source;
    bool ok;
    const char* bytes;
  };
  // Array elements wrap to a byte as in a Uint8Array: 300 - 256 = 44 = 0x2c, -1 becomes 0xff and
  // 1.9 becomes 1. Typed arrays give their raw memory instead, so 513 = 0x0201 reads 01 02 in
  // little-endian order.
  const Case cases[] = {
      {"new Uint8Array([5, 6]).buffer", true, "05 06"},
      {"[1, 2, 300]", true, "01 02 2c"},
      {"[256, -1, 1.9, '7']", true, "00 ff 01 07"},
      {"new Proxy([9], {})", true, "09"},
      {"new Uint16Array([513])", true, "01 02"},
      {"({ length: 2, 0: 1, 1: 2 })", false, ""},
      {"new DataView(new ArrayBuffer(2))", false, ""},
      {"new SharedArrayBuffer(2)", false, ""},
      {"'ab'", false, ""},
      {"[Symbol()]", false, ""},
  };
  for (const auto& c : cases) {
    qjs::Value v = e.ctx().eval(c.source, "<value>");
    // The expected strings do not contain this 0xAA, so a successful call replaces what the vector
    // held.
    std::vector<uint8_t> out = {0xAA};
    EXPECT_EQ(append_js_bytes(ctx, v.get(), &out), c.ok) << c.source;
    if (c.ok) {
      EXPECT_EQ(hex(out), c.bytes) << c.source;
    }
    // Takes any pending exception away so that it cannot reach the next case.
    if (JS_HasException(ctx)) e.ctx().getException();
  }
  EXPECT_FALSE(append_js_bytes(ctx, JS_UNDEFINED, nullptr));
}

TEST(BufferHelpers, RelativeIndex) {
  DataEngine e;
  JSContext* ctx = e.ctx().ctx;
  struct Case {
    const char* source;
    size_t fallback;
    size_t expected;
  };
  // The length is 4. Negatives count from the end (-1 gives 3) and clamp at 0, while 9 clamps to
  // 4. Undefined, null and a throwing valueOf take the fallback; NaN does not, and becomes 0.
  const Case cases[] = {{"undefined", 0, 0}, {"undefined", 4, 4}, {"null", 4, 4}, {"-1", 0, 3},
                        {"-9", 0, 0},        {"9", 0, 4},         {"NaN", 4, 0},  {"'2'", 0, 2},
                        {"3.7", 0, 3},       {"({ valueOf() { throw 1; } })", 1, 1}};
  for (const auto& c : cases) {
    // Without the parentheses the object literal would parse as a block.
    qjs::Value v = e.ctx().eval(std::string("(") + c.source + ")", "<index>");
    EXPECT_EQ(resolve_relative_index(ctx, v.get(), 4, c.fallback), c.expected) << c.source;
    EXPECT_FALSE(JS_HasException(ctx)) << c.source;
  }
  qjs::Value negative = e.ctx().eval("-1", "<index>");
  EXPECT_EQ(to_index_or_none(ctx, negative.get()), std::nullopt);
  EXPECT_FALSE(JS_HasException(ctx));
}

TEST(BufferHelpers, HugeAllocationEndsInAScriptError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator aborts on sizes this large instead of failing";
#else
  DataEngine e;
  // The last expression evaluated in the try or the catch is the script's result, so "true" means
  // that the allocation threw an Error.
  EXPECT_EQ(e.run("try { Buffer.alloc(2 ** 52); 'allocated' } catch (e) { e instanceof Error }"), "true");
#endif
}

}  // namespace
