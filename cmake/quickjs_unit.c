/* The engine's translation unit, built in place of quickjs.c: the engine itself, then the
   few reads of its internals that the host needs and its public interface lacks. They are
   declared for the host in src/engine/string_storage.h. */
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
