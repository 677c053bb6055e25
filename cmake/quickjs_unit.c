/* The engine's translation unit, built in place of quickjs.c: the engine itself, then the
   few uses of its internals that the host needs and its public interface lacks. They are
   declared for the host in src/engine/string_storage.h, src/engine/qjs_shared_bytes.h,
   src/engine/own_values.h, src/engine/record_copies.h, src/engine/uint8_views.h,
   src/engine/error_stack_header.h and src/engine/eval_from_line.h. */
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

/* ArrayBuffer bytes shared with a writer on another thread. The engine's hold on the bytes
   moves into a QjsSharedHold (the buffer's opaque), and the block itself into a counted
   QjsSharedBytes: the buffer's release (collection, detach, a transfer to another length)
   drops the engine's count and leaves the block to the last writer, which frees it from
   whichever thread it finishes on. That is sound only for large blocks of an allocator that
   is plain malloc: small blocks live in the runtime's arenas. */
typedef struct QjsSharedBytes {
    int refs; /* atomic */
    JSMallocBlockHeader *block;
} QjsSharedBytes;

typedef struct QjsSharedHold {
    QjsSharedBytes *bytes; /* NULL once the buffer's bytes are the engine's own again */
    size_t length;         /* of the shared bytes */
    size_t accounted;      /* what the runtime counts for them */
} QjsSharedHold;

void *qjs_engine_array_buffer_realloc(JSRuntime *rt, void *opaque, void *ptr, size_t size)
{
    return js_array_buffer_realloc(rt, opaque, ptr, size);
}

void qjs_release_shared_bytes(QjsSharedBytes *shared)
{
    if (!shared)
        return;
    if (__atomic_sub_fetch(&shared->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        free(shared->block);
        free(shared);
    }
}

/* The engine lets go of the shared bytes: the runtime stops counting them. */
static void shared_hold_let_go(JSRuntime *rt, QjsSharedHold *hold)
{
    rt->malloc_state.malloc_count--;
    rt->malloc_state.malloc_size -= hold->accounted;
    qjs_release_shared_bytes(hold->bytes);
    hold->bytes = NULL;
}

static void *shared_array_buffer_realloc(JSRuntime *rt, void *opaque, void *ptr, size_t size)
{
    QjsSharedHold *hold = opaque;
    void *moved;

    if (!hold->bytes) {
        if (size == 0) {
            js_free_rt(rt, ptr);
            free(hold);
            return NULL;
        }
        return js_realloc_rt(rt, ptr, size);
    }
    if (size == 0) {
        shared_hold_let_go(rt, hold);
        free(hold);
        return NULL;
    }
    /* A new length: the bytes move to a block of the engine's own, and a writer still
       sending keeps the old one. */
    moved = js_malloc_rt(rt, size);
    if (!moved)
        return NULL;
    memcpy(moved, ptr, size < hold->length ? size : hold->length);
    shared_hold_let_go(rt, hold);
    return moved;
}

QjsSharedBytes *qjs_share_array_buffer(JSContext *ctx, JSValueConst obj, uint8_t **data, size_t *length)
{
    JSRuntime *rt = ctx->rt;
    JSArrayBuffer *abuf = JS_GetOpaque(obj, JS_CLASS_ARRAY_BUFFER);
    JSMallocBlockHeader *b;
    QjsSharedHold *hold;

    if (!abuf || abuf->detached || abuf->shared || abuf->max_byte_length >= 0 ||
        abuf->byte_length <= 0 || rt->mf.js_free != js_def_free)
        return NULL;
    if (abuf->realloc_func == shared_array_buffer_realloc) {
        hold = abuf->opaque;
        if (hold->bytes) {
            __atomic_add_fetch(&hold->bytes->refs, 1, __ATOMIC_ACQ_REL);
            goto done;
        }
    } else if (abuf->realloc_func != js_array_buffer_realloc &&
               abuf->realloc_func != qjs_engine_array_buffer_realloc) {
        return NULL;
    } else {
        hold = NULL;
    }
    b = container_of(abuf->data, JSMallocBlockHeader, user_data);
    if (b->u.block_idx != JS_ARENA_FREE_NIL || b == arena_zero_block(rt))
        return NULL;
    if (!hold) {
        hold = malloc(sizeof(*hold));
        if (!hold)
            return NULL;
    }
    hold->bytes = malloc(sizeof(*hold->bytes));
    if (!hold->bytes) {
        if (abuf->realloc_func != shared_array_buffer_realloc)
            free(hold);
        return NULL;
    }
    hold->bytes->refs = 2; /* the engine's and the caller's */
    hold->bytes->block = b;
    hold->length = abuf->byte_length;
    hold->accounted = js_arena_usable_size(rt, abuf->data) + MALLOC_OVERHEAD;
    abuf->realloc_func = shared_array_buffer_realloc;
    abuf->opaque = hold;
 done:
    *data = abuf->data;
    *length = abuf->byte_length;
    return hold->bytes;
}

/* The collector starts when the counted size passes its threshold: memory a buffer adopted
   from another thread must count too, or garbage holding it piles up unseen. The threshold
   is half as much again as what the last collection left, so a script that holds large
   buffers would let as much again of adopted garbage pile up before the next one: past
   QJS_HELD_GROWTH adopted since the last collection, the next allocation collects. The
   count lives with the thread, where its runtime runs; a change of the threshold marks a
   collection (or a re-arm) since. */
#define QJS_HELD_GROWTH ((size_t)32 << 20)
static _Thread_local JSRuntime *held_runtime;
static _Thread_local size_t held_growth, held_threshold;

void qjs_count_held_bytes(JSRuntime *rt, size_t added, size_t removed)
{
    rt->malloc_state.malloc_size += added;
    rt->malloc_state.malloc_size -= removed;
    if (!added)
        return;
    if (held_runtime != rt || held_threshold != rt->malloc_gc_threshold) {
        held_runtime = rt;
        held_growth = 0;
    }
    held_growth += added;
    if (held_growth > QJS_HELD_GROWTH && rt->malloc_gc_threshold > rt->malloc_state.malloc_size)
        rt->malloc_gc_threshold = rt->malloc_state.malloc_size;
    held_threshold = rt->malloc_gc_threshold;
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

/* Whether every property of a shape is a data or an accessor property. */
static bool record_properties_only(JSShape *sh)
{
    JSShapeProperty *prs;
    uint32_t i;

    for (i = 0, prs = get_shape_prop(sh); i < sh->prop_count; i++, prs++) {
        int kind = prs->flags & JS_PROP_TMASK;
        if (prs->atom == JS_ATOM_NULL || (kind != JS_PROP_NORMAL && kind != JS_PROP_GETSET))
            return false;
    }
    return true;
}

JSValue qjs_copy_record_with(JSContext *ctx, JSValueConst record, uint32_t count,
                             const JSAtom *atoms, const JSValueConst *values);

JSValue qjs_copy_record(JSContext *ctx, JSValueConst record)
{
    return qjs_copy_record_with(ctx, record, 0, NULL, NULL);
}

JSValue qjs_copy_record_with(JSContext *ctx, JSValueConst record, uint32_t count,
                             const JSAtom *atoms, const JSValueConst *values)
{
    JSObject *p, *copy;
    JSShape *sh;
    JSShapeProperty *prs;
    JSProperty *from, *to;
    JSValue obj;
    uint32_t i;

    if (JS_VALUE_GET_TAG(record) != JS_TAG_OBJECT)
        return JS_ThrowTypeError(ctx, "not a record");
    p = JS_VALUE_GET_OBJ(record);
    sh = p->shape;
    /* A shape that is not hashed belongs to its object alone: only a shared one may be
       taken over. */
    if (p->class_id != JS_CLASS_OBJECT || p->is_exotic || !p->extensible || !sh->is_hashed ||
        !record_properties_only(sh))
        return JS_ThrowTypeError(ctx, "not a record");
    obj = JS_NewObjectFromShape(ctx, js_dup_shape(sh), JS_CLASS_OBJECT, NULL);
    if (JS_IsException(obj))
        return obj;
    copy = JS_VALUE_GET_OBJ(obj);
    for (i = 0, prs = get_shape_prop(sh); i < sh->prop_count; i++, prs++) {
        from = &p->prop[i];
        to = &copy->prop[i];
        if ((prs->flags & JS_PROP_TMASK) == JS_PROP_GETSET) {
            to->u.getset.getter = from->u.getset.getter;
            to->u.getset.setter = from->u.getset.setter;
            if (to->u.getset.getter)
                js_dup(JS_MKPTR(JS_TAG_OBJECT, to->u.getset.getter));
            if (to->u.getset.setter)
                js_dup(JS_MKPTR(JS_TAG_OBJECT, to->u.getset.setter));
        } else {
            to->u.value = js_dup(from->u.value);
        }
    }
    for (i = 0; i < count; i++) {
        prs = find_own_property(&to, copy, atoms[i]);
        if (!prs || (prs->flags & JS_PROP_TMASK) != JS_PROP_NORMAL) {
            JS_FreeValue(ctx, obj);
            return JS_ThrowTypeError(ctx, "not a record");
        }
        JS_FreeValue(ctx, to->u.value);
        to->u.value = js_dup(values[i]);
    }
    return obj;
}

JSValue qjs_make_record(JSContext *ctx, JSValueConst object)
{
    JSObject *p;
    JSShape *sh;
    JSShapeProperty *prs;
    JSProperty *pr;
    JSValue record, proto, value, getter, setter;
    uint32_t i;
    int flags;

    if (JS_VALUE_GET_TAG(object) != JS_TAG_OBJECT)
        return JS_ThrowTypeError(ctx, "not a record");
    p = JS_VALUE_GET_OBJ(object);
    sh = p->shape;
    if (p->class_id != JS_CLASS_OBJECT || p->is_exotic || !p->extensible)
        return JS_ThrowTypeError(ctx, "not a record");
    proto = sh->proto ? JS_MKPTR(JS_TAG_OBJECT, sh->proto) : JS_NULL;
    record = JS_NewObjectProto(ctx, proto);
    if (JS_IsException(record))
        return record;
    for (i = 0, prs = get_shape_prop(sh); i < sh->prop_count; i++, prs++) {
        if (prs->atom == JS_ATOM_NULL)
            continue;  /* a deleted property */
        pr = &p->prop[i];
        flags = prs->flags & (JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE | JS_PROP_ENUMERABLE);
        switch (prs->flags & JS_PROP_TMASK) {
        case JS_PROP_NORMAL:
            value = pr->u.value;
            if (JS_VALUE_GET_TAG(value) == JS_TAG_OBJECT && !JS_IsFunction(ctx, value))
                value = JS_UNDEFINED;
            if (JS_DefinePropertyValue(ctx, record, prs->atom, js_dup(value), flags) < 0)
                goto fail;
            break;
        case JS_PROP_GETSET:
            getter = pr->u.getset.getter ? js_dup(JS_MKPTR(JS_TAG_OBJECT, pr->u.getset.getter)) : JS_UNDEFINED;
            setter = pr->u.getset.setter ? js_dup(JS_MKPTR(JS_TAG_OBJECT, pr->u.getset.setter)) : JS_UNDEFINED;
            if (JS_DefinePropertyGetSet(ctx, record, prs->atom, getter, setter, flags) < 0)
                goto fail;
            break;
        default:
            JS_ThrowTypeError(ctx, "not a record");
            goto fail;
        }
    }
    if (!JS_VALUE_GET_OBJ(record)->shape->is_hashed) {
        JS_ThrowTypeError(ctx, "not a record");
        goto fail;
    }
    return record;
fail:
    JS_FreeValue(ctx, record);
    return JS_EXCEPTION;
}

int qjs_own_value(JSContext *ctx, JSValueConst object, JSAtom atom, JSValue *value)
{
    JSObject *p;
    JSShapeProperty *prs;
    JSProperty *pr;

    if (JS_VALUE_GET_TAG(object) != JS_TAG_OBJECT)
        return -1;
    p = JS_VALUE_GET_OBJ(object);
    if (p->is_exotic || p->fast_array)
        return -1;
    prs = find_own_property(&pr, p, atom);
    if (!prs)
        return 0;
    switch (prs->flags & JS_PROP_TMASK) {
    case JS_PROP_NORMAL:
        if (value)
            *value = js_dup(pr->u.value);
        return 1;
    case JS_PROP_GETSET:
        return 2;
    default:
        return -1;
    }
}

/* An error's stack text starts with its "Name: message" line, as scripts that print only
   `err.stack` expect. The engine keeps just the frames; the line goes in front on the first
   read, from the name and message the error has then, and the result replaces the frames
   (boxed in a String object, so a later read knows the line is there), as the frames are
   read far less often than errors are made. A stack that a script's own Error.prepareStackTrace made is that function's answer and stays as it is. */
static bool stack_prepared_by_script(JSContext *ctx)
{
    return !JS_IsNull(ctx->error_ctor) && JS_IsFunction(ctx, ctx->error_prepare_stack);
}

static JSValue stack_with_header(JSContext *ctx, JSValueConst error, JSValueConst frames)
{
    JSValue header;
    JSString *f = JS_VALUE_GET_STRING(frames);
    uint32_t len = f->len;
    StringBuffer b;

    header = js_error_toString(ctx, error, 0, NULL);
    if (JS_IsException(header))
        return header;
    /* Each frame line ends in a line feed: the last one is dropped. */
    if (len > 0 && string_get(f, len - 1) == '\n')
        len--;
    if (len == 0)
        return header;
    string_buffer_init(ctx, &b, 0);
    if (string_buffer_concat_value_free(&b, header) ||
        string_buffer_putc8(&b, '\n') ||
        string_buffer_concat(&b, f, 0, len)) {
        string_buffer_free(&b);
        return JS_EXCEPTION;
    }
    return string_buffer_end(&b);
}

static JSValue qjs_error_stack_get(JSContext *ctx, JSValueConst this_val, int argc, JSValueConst *argv)
{
    JSObject *p;
    JSValue frames, stack, boxed;

    if (JS_VALUE_GET_TAG(this_val) != JS_TAG_OBJECT)
        return JS_ThrowTypeErrorNotAnObject(ctx);
    p = JS_VALUE_GET_OBJ(this_val);
    if (p->class_id != JS_CLASS_ERROR)
        return JS_UNDEFINED;
    if (JS_VALUE_GET_TAG(p->u.object_data) == JS_TAG_OBJECT &&
        JS_VALUE_GET_OBJ(p->u.object_data)->class_id == JS_CLASS_STRING)
        return js_dup(JS_VALUE_GET_OBJ(p->u.object_data)->u.object_data);
    if (!JS_IsString(p->u.object_data) || stack_prepared_by_script(ctx))
        return js_dup(p->u.object_data);
    frames = js_dup(p->u.object_data);
    stack = stack_with_header(ctx, this_val, frames);
    JS_FreeValue(ctx, frames);
    if (JS_IsException(stack))
        return stack;
    boxed = JS_ToObject(ctx, stack);
    if (JS_IsException(boxed)) {
        JS_FreeValue(ctx, stack);
        return boxed;
    }
    /* The header's reads ran script: the slot may hold something new by now. */
    JS_FreeValue(ctx, p->u.object_data);
    p->u.object_data = boxed;
    return stack;
}

/* data[0]: the engine's own Error.captureStackTrace. The stack it sets on the target is an
   own data property, which gets its line at once. */
static JSValue qjs_capture_stack_trace(JSContext *ctx, JSValueConst this_val, int argc, JSValueConst *argv,
                                       int magic, JSValue *data)
{
    JSValue r, frames, stack;
    int kind;

    r = JS_Call(ctx, data[0], this_val, argc, argv);
    if (JS_IsException(r) || argc < 1 || stack_prepared_by_script(ctx))
        return r;
    frames = JS_UNDEFINED;
    kind = qjs_own_value(ctx, argv[0], JS_ATOM_stack, &frames);
    if (kind != 1 || !JS_IsString(frames)) {
        JS_FreeValue(ctx, frames);
        return r;
    }
    stack = stack_with_header(ctx, argv[0], frames);
    JS_FreeValue(ctx, frames);
    if (JS_IsException(stack)) {
        JS_FreeValue(ctx, r);
        return stack;
    }
    if (JS_DefinePropertyValue(ctx, argv[0], JS_ATOM_stack, stack, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0) {
        JS_FreeValue(ctx, r);
        return JS_EXCEPTION;
    }
    return r;
}

int qjs_install_error_stack_header(JSContext *ctx)
{
    JSValue proto, ctor, getter, setter, capture, wrapped;
    JSObject *p;
    JSShapeProperty *prs;
    JSProperty *pr;
    int ret = -1;

    proto = ctx->class_proto[JS_CLASS_ERROR];
    p = JS_VALUE_GET_OBJ(proto);
    prs = find_own_property(&pr, p, JS_ATOM_stack);
    if (!prs || (prs->flags & JS_PROP_TMASK) != JS_PROP_GETSET)
        return 0;
    setter = pr->u.getset.setter ? js_dup(JS_MKPTR(JS_TAG_OBJECT, pr->u.getset.setter)) : JS_UNDEFINED;
    getter = JS_NewCFunction2(ctx, qjs_error_stack_get, "get stack", 0, JS_CFUNC_getter, 0);
    if (JS_IsException(getter)) {
        JS_FreeValue(ctx, setter);
        return -1;
    }
    if (JS_DefineProperty(ctx, proto, JS_ATOM_stack, JS_UNDEFINED, getter, setter,
                          JS_PROP_HAS_GET | JS_PROP_HAS_SET | JS_PROP_CONFIGURABLE) < 0)
        goto done;
    ctor = JS_GetProperty(ctx, proto, JS_ATOM_constructor);
    if (JS_IsException(ctor))
        goto done;
    capture = JS_GetPropertyStr(ctx, ctor, "captureStackTrace");
    if (JS_IsFunction(ctx, capture)) {
        wrapped = JS_NewCFunctionData(ctx, qjs_capture_stack_trace, 2, 0, 1, &capture);
        if (JS_IsException(wrapped) ||
            JS_DefinePropertyValueStr(ctx, wrapped, "name", JS_NewString(ctx, "captureStackTrace"),
                                      JS_PROP_CONFIGURABLE) < 0 ||
            JS_DefinePropertyValueStr(ctx, ctor, "captureStackTrace", wrapped,
                                      JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0) {
            JS_FreeValue(ctx, capture);
            JS_FreeValue(ctx, ctor);
            goto done;
        }
    } else if (JS_IsException(capture)) {
        JS_FreeValue(ctx, ctor);
        goto done;
    }
    JS_FreeValue(ctx, capture);
    JS_FreeValue(ctx, ctor);
    ret = 0;
 done:
    JS_FreeValue(ctx, getter);
    JS_FreeValue(ctx, setter);
    return ret;
}

/* A global script read as if its text began on line `line`. The public options take a line
   of 0 for the default, 1; the CommonJS wrapper needs 0, so that the line it puts in front
   of a module's text leaves the module's own lines their numbers. */
JSValue qjs_eval_from_line(JSContext *ctx, const char *input, size_t input_len, const char *filename, int line,
                           int eval_flags)
{
    return JS_EvalInternal(ctx, ctx->global_obj, input, input_len, filename, line, eval_flags, -1);
}
