/* The engine's translation unit, built in place of quickjs.c: the engine itself, then the
   few uses of its internals that the host needs and its public interface lacks. They are
   declared for the host in src/engine/string_storage.h and src/engine/uint8_views.h. */
#include "quickjs.c"

const uint8_t *qjs_latin1_storage(JSValueConst value, size_t *length)
{
    JSString *p;

    if (JS_VALUE_GET_TAG(value) != JS_TAG_STRING)
        return NULL;
    p = JS_VALUE_GET_STRING(value);
    if (p->is_wide_char)
        return NULL;
    *length = p->len;
    return str8(p);
}

const uint16_t *qjs_utf16_storage(JSValueConst value, size_t *length)
{
    JSString *p;

    if (JS_VALUE_GET_TAG(value) != JS_TAG_STRING)
        return NULL;
    p = JS_VALUE_GET_STRING(value);
    if (!p->is_wide_char)
        return NULL;
    *length = p->len;
    return str16(p);
}

JSValue qjs_new_flat_string(JSContext *ctx, size_t length, int wide, void **storage)
{
    JSString *str;

    if (length > JS_STRING_LEN_MAX)
        return JS_ThrowRangeError(ctx, "invalid string length");
    str = js_alloc_string(ctx, (int)length, wide);
    if (!str)
        return JS_EXCEPTION;
    if (!wide)
        str8(str)[length] = '\0';
    *storage = strv(str);
    return JS_MKPTR(JS_TAG_STRING, str);
}

JSValue qjs_new_uint8_view(JSContext *ctx, JSValueConst proto, JSValueConst buffer,
                           uint64_t offset, uint64_t length)
{
    JSObject *pbuffer;
    JSArrayBuffer *abuf;
    JSValue obj;

    if (JS_VALUE_GET_TAG(buffer) != JS_TAG_OBJECT)
        return JS_ThrowTypeError(ctx, "not an ArrayBuffer");
    pbuffer = JS_VALUE_GET_OBJ(buffer);
    if (pbuffer->class_id != JS_CLASS_ARRAY_BUFFER)
        return JS_ThrowTypeError(ctx, "not an ArrayBuffer");
    abuf = pbuffer->u.array_buffer;
    if (abuf->detached)
        return JS_ThrowTypeErrorDetachedArrayBuffer(ctx);
    if (array_buffer_is_resizable(abuf) || offset > abuf->byte_length ||
        length > abuf->byte_length - offset)
        return JS_ThrowRangeError(ctx, "invalid length");
    obj = JS_NewObjectProtoClass(ctx, proto, JS_CLASS_UINT8_ARRAY);
    if (JS_IsException(obj))
        return obj;
    if (typed_array_init(ctx, obj, js_dup(buffer), offset, length, false)) {
        JS_FreeValue(ctx, obj);
        return JS_EXCEPTION;
    }
    return obj;
}
