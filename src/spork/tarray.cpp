// spork/tarray: typed arrays, views of numbers over a shared byte buffer.
//
// A ta/buffer owns a block of bytes; a ta/view reads and writes elements of one
// numeric type in it, every stride-th element from a byte offset. Several views
// may share one buffer. Numbers are stored in the host's byte order.

#include "common/module.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// The values index kTypeNames and kTypeSizes, so all three must keep the same order. They are also
// written into marshalled views, so reordering them would change what existing data means.
// kTypeCount is not a type but the bound for loops and checks.
enum TaType : int32_t { U8, S8, U16, S16, U32, S32, U64, S64, F32, F64, kTypeCount };

const char *const kTypeNames[kTypeCount] = {"uint8", "int8",   "uint16", "int16",   "uint32",
                                            "int32", "uint64", "int64",  "float32", "float64"};
const size_t kTypeSizes[kTypeCount] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

// The memory block behind one or more views. data comes from Janet's allocator and is freed by
// ta_buffer_gc; it is null exactly while size is 0. Once the buffer is set up the block is neither
// resized nor moved, which lets views store plain offsets.
struct TaBuffer {
    uint8_t *data;
    size_t size;
    int32_t flags;
};

// A view remembers where it starts as a byte offset into its buffer.
struct TaView {
    // Keeps the buffer alive through ta_view_mark. It is null only while a view is being
    // unmarshalled.
    TaBuffer *buffer;
    size_t offset;
    // Number of elements, at least 1 in a finished view. Creation and unmarshalling both check
    // that offset plus the span of all elements fits in the buffer, so later accesses need only
    // compare an index with size.
    size_t size;
    // Distance between neighbouring elements, counted in elements of this view's type and not in
    // bytes. 1 means packed.
    size_t stride;
    int32_t type;
};

// Set in a buffer's flags when the host stores numbers big-end first.
constexpr int32_t kFlagBigEndian = 1;

// Frees only the block; the TaBuffer itself belongs to Janet's collector. A null data is fine
// here, which matters for buffers whose allocation or unmarshalling was cut short.
int ta_buffer_gc(void *p, size_t) {
    auto *buf = static_cast<TaBuffer *>(p);
    janet_free(buf->data);
    buf->data = nullptr;
    return 0;
}

void ta_buffer_marshal(void *p, JanetMarshalContext *ctx);
void *ta_buffer_unmarshal(JanetMarshalContext *ctx);

// The slots are positional. A buffer refers to no other Janet value, so it has no mark hook, and
// it has no get or put, so elements are reached through views. The name is what marshalled data
// uses to find the type again.
const JanetAbstractType kBufferType = {
    "ta/buffer",         ta_buffer_gc,         nullptr, nullptr, nullptr, ta_buffer_marshal,
    ta_buffer_unmarshal, JANET_ATEND_UNMARSHAL};

// Without this the collector could free a buffer that only views still refer to. The null check is
// for a view whose unmarshalling has not yet reached its buffer.
int ta_view_mark(void *p, size_t) {
    auto *view = static_cast<TaView *>(p);
    if (view->buffer) {
        janet_mark(janet_wrap_abstract(view->buffer));
    }
    return 0;
}

int ta_view_get(void *p, Janet key, Janet *out);
void ta_view_put(void *p, Janet key, Janet value);
void ta_view_marshal(void *p, JanetMarshalContext *ctx);
void *ta_view_unmarshal(JanetMarshalContext *ctx);
Janet ta_view_next(void *p, Janet key);

// There is no gc hook because a view owns no memory of its own; its buffer is collected separately
// once no view or other value holds it.
const JanetAbstractType kViewType = {
    "ta/view",         nullptr, ta_view_mark, ta_view_get, ta_view_put,  ta_view_marshal,
    ta_view_unmarshal, nullptr, nullptr,      nullptr,     ta_view_next, JANET_ATEND_NEXT};

// --- helpers that never raise ----------------------------------------------------

// The bytes a view of size elements needs from its start: (size - 1) * stride + 1
// elements. False on overflow.
bool view_span(int32_t type, size_t size, size_t stride, size_t *out) {
    size_t elems;
    if (__builtin_mul_overflow(size - 1, stride, &elems) ||
        __builtin_add_overflow(elems, size_t{1}, &elems)) {
        return false;
    }
    return !__builtin_mul_overflow(elems, kTypeSizes[type], out);
}

// Fills a fresh buffer abstract; false when the bytes cannot be had.
bool buffer_init(TaBuffer *buf, size_t size) {
    buf->data = nullptr;
    buf->size = 0;
    buf->flags = 0;
    if (std::endian::native == std::endian::big) {
        buf->flags |= kFlagBigEndian;
    }
    if (size > 0) {
        buf->data = static_cast<uint8_t *>(janet_calloc(size, 1));
        if (!buf->data) {
            return false;
        }
        // Tells the collector about memory it did not allocate itself; otherwise many large
        // buffers behind small objects would not bring a collection any sooner.
        janet_gcpressure(size);
    }
    buf->size = size;
    return true;
}

// Converts a double to an integer of the given width the way modular arithmetic
// would: the fraction is dropped and the value wraps. NaN and infinities give 0.
uint64_t wrap_integer(double d) {
    if (!std::isfinite(d)) {
        return 0;
    }
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    d = std::trunc(d);
    // C++ leaves converting a double outside the integer's range undefined, so only values that
    // fit int64_t take the direct way. Going through the signed type gives negative numbers their
    // two's complement bits.
    if (d >= -two63 && d < two63) {
        return static_cast<uint64_t>(static_cast<int64_t>(d));
    }
    // Beyond 2^63 every double is a multiple of 2048, so these steps are exact.
    d = std::fmod(d, two64);
    // fmod keeps the sign of d, so a negative remainder is moved up by one full turn into the
    // range from 0 to 2^64.
    if (d < 0) {
        d += two64;
    }
    return d >= two63 ? static_cast<uint64_t>(d) : static_cast<uint64_t>(static_cast<int64_t>(d));
}

// Does no bounds check: index must be below view->size. With float32 elements, offset 4 and stride
// 3, index 2 lies at byte 4 + 2 * 3 * 4 = 28.
uint8_t *element_at(const TaView *view, size_t index) {
    return view->buffer->data + view->offset + index * view->stride * kTypeSizes[view->type];
}

// The values are copied out with memcpy because a byte offset need not be a multiple of the
// element size, and reading through a cast pointer would then be undefined.
Janet read_element(const TaView *view, size_t index) {
    const uint8_t *p = element_at(view, index);
    switch (view->type) {
    case U8:
        return janet_wrap_number(*p);
    case S8: {
        int8_t v;
        std::memcpy(&v, p, 1);
        return janet_wrap_number(v);
    }
    case U16: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return janet_wrap_number(v);
    }
    case S16: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return janet_wrap_number(v);
    }
    case U32: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return janet_wrap_number(v);
    }
    case S32: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return janet_wrap_number(v);
    }
    case U64: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        // Boxed as Janet's 64-bit integer type, since a plain Janet number is a double and cannot
        // hold every integer above 2^53.
        return janet_wrap_u64(v);
    }
    case S64: {
        int64_t v;
        std::memcpy(&v, p, 8);
        return janet_wrap_s64(v);
    }
    case F32: {
        float v;
        std::memcpy(&v, p, 4);
        // The stored bytes may be any NaN pattern. Where Janet packs its values into NaN bits,
        // such a pattern could pass for another type, so the safe form replaces it with the
        // standard NaN. The integer cases cannot produce a NaN.
        return janet_wrap_number_safe(v);
    }
    default: {
        double v;
        std::memcpy(&v, p, 8);
        return janet_wrap_number_safe(v);
    }
    }
}

// T decides how many bytes are written, so the casts at the call sites are what picks the width.
// memcpy serves unaligned places here as well.
template <typename T> void store(uint8_t *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// --- the abstract types' hooks ---------------------------------------------------

bool key_index(Janet key, size_t *out) {
    if (!janet_checksize(key)) {
        return false;
    }
    *out = static_cast<size_t>(janet_unwrap_number(key));
    return true;
}

// Declared ahead because the method table below needs their addresses, while their bodies further
// down use helpers that come after it.
static Janet cfun_spork_tarray_length(int32_t argc, Janet *argv);
static Janet cfun_spork_tarray_properties(int32_t argc, Janet *argv);
static Janet cfun_spork_tarray_copy_bytes(int32_t argc, Janet *argv);
static Janet cfun_spork_tarray_swap_bytes(int32_t argc, Janet *argv);
static Janet cfun_spork_tarray_slice(int32_t argc, Janet *argv);

// Lets scripts write a call such as (:length view). The null entry ends the lookup and must stay
// last.
const JanetMethod kViewMethods[] = {
    {"length", cfun_spork_tarray_length},         {"properties", cfun_spork_tarray_properties},
    {"copy-bytes", cfun_spork_tarray_copy_bytes}, {"swap-bytes", cfun_spork_tarray_swap_bytes},
    {"slice", cfun_spork_tarray_slice},           {nullptr, nullptr}};

// Keywords look up methods and other keys look up elements. Returning 0 tells Janet that nothing
// was found, so a bad or too large index is no error at this level, unlike in ta_view_put.
int ta_view_get(void *p, Janet key, Janet *out) {
    auto *view = static_cast<TaView *>(p);
    if (janet_checktype(key, JANET_KEYWORD)) {
        return janet_getmethod(janet_unwrap_keyword(key), kViewMethods, out);
    }
    size_t index;
    if (!key_index(key, &index) || index >= view->size) {
        return 0;
    }
    *out = read_element(view, index);
    return 1;
}

void ta_view_put(void *p, Janet key, Janet value) {
    auto *view = static_cast<TaView *>(p);
    size_t index;
    if (!key_index(key, &index)) {
        janet_panicf("expected size as key, got %v", key);
    }
    if (index >= view->size) {
        janet_panic("index out of bounds");
    }
    // The 64-bit types come before the number check because their values may be boxed integers.
    // Janet's own converters decide what is accepted here, so wrap_integer and its wrapping do not
    // apply.
    if (view->type == U64) {
        store(element_at(view, index), janet_unwrap_u64(value));
        return;
    }
    if (view->type == S64) {
        store(element_at(view, index), janet_unwrap_s64(value));
        return;
    }
    if (!janet_checktype(value, JANET_NUMBER)) {
        janet_panicf("expected number value, got %v", value);
    }
    double d = janet_unwrap_number(value);
    uint8_t *e = element_at(view, index);
    switch (view->type) {
    // Signed and unsigned types of one width share a case, since the stored bits are the same and
    // only read_element tells them apart.
    case U8:
    case S8:
        store(e, static_cast<uint8_t>(wrap_integer(d)));
        break;
    case U16:
    case S16:
        store(e, static_cast<uint16_t>(wrap_integer(d)));
        break;
    case U32:
    case S32:
        store(e, static_cast<uint32_t>(wrap_integer(d)));
        break;
    case F32:
        store(e, static_cast<float>(d));
        break;
    default:
        store(e, d);
        break;
    }
}

// Drives iteration: nil asks for the first key, an index for the one after it, and nil comes back
// at the end. For a view of 3 elements the keys are 0, 1 and 2.
Janet ta_view_next(void *p, Janet key) {
    auto *view = static_cast<TaView *>(p);
    if (janet_checktype(key, JANET_NIL)) {
        return view->size > 0 ? janet_wrap_number(0) : janet_wrap_nil();
    }
    size_t index;
    if (!key_index(key, &index)) {
        janet_panicf("expected size as key, got %v", key);
    }
    if (index + 1 < view->size) {
        return janet_wrap_number(static_cast<double>(index + 1));
    }
    return janet_wrap_nil();
}

void ta_buffer_marshal(void *p, JanetMarshalContext *ctx) {
    auto *buf = static_cast<TaBuffer *>(p);
    // Must come first, as it writes the type's name and records the object, so that later
    // references to the same buffer point back to it. The fields after it must be read back in
    // exactly this order.
    janet_marshal_abstract(ctx, p);
    janet_marshal_size(ctx, buf->size);
    janet_marshal_int(ctx, buf->flags);
    janet_marshal_bytes(ctx, buf->data, buf->size);
}

void *ta_buffer_unmarshal(JanetMarshalContext *ctx) {
    auto *buf = static_cast<TaBuffer *>(janet_unmarshal_abstract(ctx, sizeof(TaBuffer)));
    // These come before any further read, since a read may raise on damaged input and the
    // collector would then pass whatever data holds to janet_free.
    buf->data = nullptr;
    buf->size = 0;
    buf->flags = 0;
    size_t size = janet_unmarshal_size(ctx);
    int32_t flags = janet_unmarshal_int(ctx);
    // Marshalled bytes never exceed INT32_MAX; refuse a length that the remaining
    // input cannot hold before allocating anything.
    if (size > INT32_MAX) {
        janet_panic("bad ta/buffer size in marshalled data");
    }
    if (size > 0) {
        // Asks for the position of the last byte, hence size - 1, which would wrap for an empty
        // buffer.
        janet_unmarshal_ensure(ctx, size - 1);
    }
    if (!buffer_init(buf, size)) {
        janet_panic("out of memory");
    }
    // Replaces the flag that buffer_init set for this host, so the flag tells the byte order of
    // the host that wrote the data. The bytes themselves are taken over unswapped.
    buf->flags = flags;
    if (size > 0) {
        janet_unmarshal_bytes(ctx, buf->data, size);
    }
    return buf;
}

void ta_view_marshal(void *p, JanetMarshalContext *ctx) {
    auto *view = static_cast<TaView *>(p);
    janet_marshal_abstract(ctx, p);
    janet_marshal_size(ctx, view->size);
    janet_marshal_size(ctx, view->stride);
    janet_marshal_int(ctx, view->type);
    janet_marshal_size(ctx, view->offset);
    // Written as a Janet value and not as raw bytes, so views marshalled together that share a
    // buffer share it again after reading.
    janet_marshal_janet(ctx, janet_wrap_abstract(view->buffer));
}

void *ta_view_unmarshal(JanetMarshalContext *ctx) {
    auto *view = static_cast<TaView *>(janet_unmarshal_abstract(ctx, sizeof(TaView)));
    // An empty but valid state, needed because reading the buffer below runs more unmarshalling
    // while this view already exists. The values read go into locals and reach the view only after
    // all checks have passed.
    view->buffer = nullptr;
    view->offset = 0;
    view->size = 0;
    view->stride = 1;
    view->type = U8;
    size_t size = janet_unmarshal_size(ctx);
    size_t stride = janet_unmarshal_size(ctx);
    int32_t type = janet_unmarshal_int(ctx);
    size_t offset = janet_unmarshal_size(ctx);
    Janet b = janet_unmarshal_janet(ctx);
    if (type < 0 || type >= kTypeCount) {
        janet_panic("bad typed array type in marshalled data");
    }
    auto *buf = static_cast<TaBuffer *>(janet_checkabstract(b, &kBufferType));
    if (!buf) {
        janet_panic("expected ta/buffer in marshalled typed array");
    }
    size_t span, need;
    // The order matters: size and stride are tested before view_span, which needs both to be at
    // least 1, and need is read only after the addition that sets it. This is the same bound as in
    // tarray/new, so a view from marshalled data can be indexed like any other.
    if (size < 1 || stride < 1 || !view_span(type, size, stride, &span) ||
        __builtin_add_overflow(offset, span, &need) || need > buf->size) {
        janet_panic("bad typed array in marshalled data");
    }
    view->buffer = buf;
    view->offset = offset;
    view->size = size;
    view->stride = stride;
    view->type = type;
    return view;
}

// --- arguments ---------------------------------------------------------------------

int32_t get_type(const Janet *argv, int32_t n) {
    const uint8_t *name = janet_getkeyword(argv, n);
    for (int32_t i = 0; i < kTypeCount; i++) {
        if (!std::strcmp(reinterpret_cast<const char *>(name), kTypeNames[i])) {
            return i;
        }
    }
    janet_panicf("invalid typed array type %v", argv[n]);
}

// Janet does not clear the memory of a new abstract, so buffer_init must run before anything else
// looks at it. When that fails, the empty object is simply left to the collector.
TaBuffer *new_buffer(size_t size) {
    auto *buf = static_cast<TaBuffer *>(janet_abstract(&kBufferType, sizeof(TaBuffer)));
    if (!buffer_init(buf, size)) {
        janet_panic("out of memory");
    }
    return buf;
}

TaView *get_view(const Janet *argv, int32_t n) {
    return static_cast<TaView *>(janet_getabstract(argv, n, &kViewType));
}

// --- the module's functions ----------------------------------------------------------

TALVO_FN(cfun_spork_tarray_new, "(tarray/new type size &opt stride offset tarray|buffer)",
         "Create new typed array.") {
    janet_arity(argc, 2, 5);
    int32_t type = get_type(argv, 0);
    size_t size = janet_getsize(argv, 1);
    size_t stride = janet_optsize(argv, argc, 2, 1);
    size_t offset = janet_optsize(argv, argc, 3, 0);
    TaBuffer *buffer = nullptr;
    if (argc > 4 && !janet_checktype(argv[4], JANET_NIL)) {
        const uint8_t *bytes;
        int32_t len;
        if (janet_bytes_view(argv[4], &bytes, &len)) {
            // Text and Janet buffers are copied, so later writes through the view do not change
            // them. Views and ta/buffers, by contrast, are shared.
            buffer = new_buffer(static_cast<size_t>(len));
            if (len > 0) {
                std::memcpy(buffer->data, bytes, static_cast<size_t>(len));
            }
        } else if (auto *view = static_cast<TaView *>(janet_checkabstract(argv[4], &kViewType))) {
            // The offset counts elements of the given array, measured from the start
            // of its buffer; an array that starts further in has no right start here.
            size_t scaled;
            if (view->offset != 0 ||
                __builtin_mul_overflow(offset, kTypeSizes[view->type], &scaled) ||
                __builtin_mul_overflow(stride, view->stride, &stride)) {
                janet_panic("bad buffer size");
            }
            // From here on offset is in bytes, as in the other cases. Given an int32 view with
            // stride 2, asking for offset 4 and stride 3 leads to byte offset 16 and stride 6.
            offset = scaled;
            buffer = view->buffer;
        } else if (auto *buf =
                       static_cast<TaBuffer *>(janet_checkabstract(argv[4], &kBufferType))) {
            buffer = buf;
        } else {
            janet_panicf("bad slot #4, expected ta/view|ta/buffer, got %v", argv[4]);
        }
    }
    // Checked after the strides were multiplied, which is early enough: a stride of 0 stays 0, and
    // a view's own stride is at least 1.
    if (stride < 1 || size < 1) {
        janet_panic("stride and size should be > 0");
    }
    size_t span, need;
    // need is set only when fits is true, so both branches below test fits before they read it.
    bool fits =
        view_span(type, size, stride, &span) && !__builtin_add_overflow(offset, span, &need);
    if (!buffer) {
        if (!fits) {
            janet_panic("bad buffer size");
        }
        // A new buffer is exactly as long as the view requires, leading offset included. Three
        // int16 elements with stride 2 and offset 4 start at bytes 4, 8 and 12 and end at 14, so
        // need is 14.
        buffer = new_buffer(need);
    } else if (!fits || need > buffer->size) {
        janet_panic("bad buffer size");
    }
    auto *view = static_cast<TaView *>(janet_abstract(&kViewType, sizeof(TaView)));
    view->buffer = buffer;
    view->offset = offset;
    view->size = size;
    view->stride = stride;
    view->type = type;
    return janet_wrap_abstract(view);
}

TALVO_FN(cfun_spork_tarray_buffer, "(tarray/buffer array|size)",
         "Return the ta/buffer of a typed array, or a new ta/buffer of size zeroed bytes.") {
    janet_fixarity(argc, 1);
    // Hands out the shared buffer itself and not a copy, so another view made on it sees the same
    // numbers.
    if (auto *view = static_cast<TaView *>(janet_checkabstract(argv[0], &kViewType))) {
        return janet_wrap_abstract(view->buffer);
    }
    return janet_wrap_abstract(new_buffer(janet_getsize(argv, 0)));
}

TALVO_FN(cfun_spork_tarray_length, "(tarray/length array|buffer)",
         "Return the number of elements of a typed array, or the number of bytes of a "
         "ta/buffer.") {
    janet_fixarity(argc, 1);
    if (auto *view = static_cast<TaView *>(janet_checkabstract(argv[0], &kViewType))) {
        return janet_wrap_number(static_cast<double>(view->size));
    }
    if (auto *buf = static_cast<TaBuffer *>(janet_checkabstract(argv[0], &kBufferType))) {
        return janet_wrap_number(static_cast<double>(buf->size));
    }
    janet_panicf("expected ta/view or ta/buffer, got %v", argv[0]);
}

TALVO_FN(cfun_spork_tarray_properties, "(tarray/properties array)",
         "Return typed array properties as a struct: :size, :byte-offset, :stride, :type, "
         ":type-size and :buffer for a typed array, :size and :big-endian for a ta/buffer.") {
    janet_fixarity(argc, 1);
    if (auto *view = static_cast<TaView *>(janet_checkabstract(argv[0], &kViewType))) {
        // The number sizes the struct and must match the pairs put below, so a new property means
        // raising it too.
        JanetKV *props = janet_struct_begin(6);
        janet_struct_put(props, janet_ckeywordv("size"),
                         janet_wrap_number(static_cast<double>(view->size)));
        janet_struct_put(props, janet_ckeywordv("byte-offset"),
                         janet_wrap_number(static_cast<double>(view->offset)));
        janet_struct_put(props, janet_ckeywordv("stride"),
                         janet_wrap_number(static_cast<double>(view->stride)));
        janet_struct_put(props, janet_ckeywordv("type"), janet_ckeywordv(kTypeNames[view->type]));
        janet_struct_put(props, janet_ckeywordv("type-size"),
                         janet_wrap_number(static_cast<double>(kTypeSizes[view->type])));
        janet_struct_put(props, janet_ckeywordv("buffer"), janet_wrap_abstract(view->buffer));
        return janet_wrap_struct(janet_struct_end(props));
    }
    if (auto *buf = static_cast<TaBuffer *>(janet_checkabstract(argv[0], &kBufferType))) {
        JanetKV *props = janet_struct_begin(2);
        janet_struct_put(props, janet_ckeywordv("size"),
                         janet_wrap_number(static_cast<double>(buf->size)));
        janet_struct_put(props, janet_ckeywordv("big-endian"),
                         janet_wrap_boolean(buf->flags & kFlagBigEndian));
        return janet_wrap_struct(janet_struct_end(props));
    }
    janet_panicf("expected ta/view or ta/buffer, got %v", argv[0]);
}

// Where count elements starting at index lie in a view's buffer, each atom bytes
// long: the byte position of the first and the step between them. False when any
// of them falls outside the buffer.
bool element_run(const TaView *view, size_t index, size_t count, size_t atom, size_t *first,
                 size_t *step) {
    // count must be at least 1 because of count - 1. The limit is the end of the buffer, not the
    // view's last element. For an int16 view with offset 2 and stride 3, index 1, count 4 and atom
    // 2, the step is 6, the first element is at 8, the last at 26, and the end is 28.
    size_t pos, last, end;
    if (__builtin_mul_overflow(view->stride, kTypeSizes[view->type], step) ||
        __builtin_mul_overflow(index, *step, &pos) ||
        __builtin_add_overflow(pos, view->offset, &pos) ||
        __builtin_mul_overflow(count - 1, *step, &last) ||
        __builtin_add_overflow(pos, last, &last) || __builtin_add_overflow(last, atom, &end)) {
        return false;
    }
    *first = pos;
    return end <= view->buffer->size;
}

enum class Move { Copy, Swap };

// The shared body of copy-bytes and swap-bytes: returns false when out of bounds.
bool move_elements(const Janet *argv, int32_t argc, Move how) {
    janet_arity(argc, 4, 5);
    TaView *src = get_view(argv, 0);
    size_t sindex = janet_getsize(argv, 1);
    TaView *dst = get_view(argv, 2);
    size_t dindex = janet_getsize(argv, 3);
    size_t count = janet_optsize(argv, argc, 4, 1);
    // Returning here keeps count - 1 from wrapping in element_run. The indexes are not looked at,
    // so moving nothing succeeds wherever they point.
    if (count == 0) {
        return true;
    }
    // The source type sets the length for both sides, while each side steps by its own type and
    // stride.
    size_t atom = kTypeSizes[src->type];
    size_t ps, ss, pd, sd;
    // Both runs are checked before a byte moves, so a failed call changes nothing.
    if (!element_run(src, sindex, count, atom, &ps, &ss) ||
        !element_run(dst, dindex, count, atom, &pd, &sd)) {
        return false;
    }
    uint8_t *s = src->buffer->data + ps;
    uint8_t *d = dst->buffer->data + pd;
    if (how == Move::Swap) {
        // Works through the pairs in order, so overlapping runs see earlier swaps. Swapping two
        // bytes from index 0 with index 1 in 1 2 3 gives 2 1 3 and then 2 3 1. tmp holds the
        // largest element, 8 bytes, and memmove is used because the two elements may themselves
        // overlap.
        for (size_t i = 0; i < count; i++, s += ss, d += sd) {
            uint8_t tmp[8];
            std::memcpy(tmp, s, atom);
            std::memmove(s, d, atom);
            std::memcpy(d, tmp, atom);
        }
        return true;
    }
    // The source elements are gathered first, so a destination that overlaps the
    // source receives the source as it was, not bytes this copy already wrote.
    auto *staged = static_cast<uint8_t *>(janet_malloc(count * atom));
    if (!staged) {
        JANET_OUT_OF_MEMORY;
    }
    // count * atom cannot overflow, since the source run fits in its buffer with steps of at least
    // atom bytes. Copying three bytes from index 0 to index 1 in 1 2 3 4 gives 1 1 2 3. Nothing
    // between the allocation and janet_free can raise, so the block is not leaked.
    for (size_t i = 0; i < count; i++, s += ss) {
        std::memcpy(staged + i * atom, s, atom);
    }
    for (size_t i = 0; i < count; i++, d += sd) {
        std::memcpy(d, staged + i * atom, atom);
    }
    janet_free(staged);
    return true;
}

TALVO_FN(cfun_spork_tarray_copy_bytes, "(tarray/copy-bytes src sindex dst dindex &opt count)",
         "Copy count elements (default 1) of src array from index sindex to dst array at "
         "position dindex; memory can overlap. Each element moves as the bytes of one src "
         "element, without conversion.") {
    if (!move_elements(argv, argc, Move::Copy)) {
        janet_panic("typed array copy out of bounds");
    }
    return janet_wrap_nil();
}

TALVO_FN(cfun_spork_tarray_swap_bytes, "(tarray/swap-bytes src sindex dst dindex &opt count)",
         "Swap count elements (default 1) between src array from index sindex and dst array "
         "at position dindex; memory can overlap. Each element moves as the bytes of one src "
         "element, without conversion.") {
    if (!move_elements(argv, argc, Move::Swap)) {
        janet_panic("typed array swap out of bounds");
    }
    return janet_wrap_nil();
}

TALVO_FN(cfun_spork_tarray_slice, "(tarray/slice tarr &opt start end)",
         "Takes a slice of a typed array from start to end. The range is half open, "
         "[start, end). Indexes can also be negative, indicating indexing from the end of the "
         "typed array. By default, start is 0 and end is the size of the typed array. Returns "
         "a new janet array.") {
    janet_arity(argc, 1, 3);
    TaView *src = get_view(argv, 0);
    // Janet arrays and the range helper count in int32_t, so the cast below needs this check.
    if (src->size > INT32_MAX) {
        janet_panic("typed array too large to slice");
    }
    auto length = static_cast<int32_t>(src->size);
    // A negative index counts back from one past the end, so -1 means the full length. With 5
    // elements, start 1 and end -2 give end 4 and thus elements 1, 2 and 3. An index outside the
    // array raises.
    int32_t start = argc > 1 ? janet_gethalfrange(argv, 1, length, "start") : 0;
    int32_t end = argc > 2 ? janet_gethalfrange(argv, 2, length, "end") : length;
    // A reversed range gives an empty array, not an error, and keeps the capacity asked for below
    // from being negative.
    if (end < start) {
        end = start;
    }
    JanetArray *array = janet_array(end - start);
    for (int32_t i = start; i < end; i++) {
        janet_array_push(array, read_element(src, static_cast<size_t>(i)));
    }
    return janet_wrap_array(array);
}

} // namespace

extern "C" void janet_module_entry_spork_47_tarray(JanetTable *env) {
    // Unmarshalling looks abstract types up by name, so both must be registered before stored
    // arrays can be read back.
    janet_register_abstract_type(&kBufferType);
    janet_register_abstract_type(&kViewType);
    const JanetRegExt regs[] = {
        TALVO_REG("buffer", cfun_spork_tarray_buffer),
        TALVO_REG("copy-bytes", cfun_spork_tarray_copy_bytes),
        TALVO_REG("length", cfun_spork_tarray_length),
        TALVO_REG("new", cfun_spork_tarray_new),
        TALVO_REG("properties", cfun_spork_tarray_properties),
        TALVO_REG("slice", cfun_spork_tarray_slice),
        TALVO_REG("swap-bytes", cfun_spork_tarray_swap_bytes),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "spork/tarray", regs);
}
