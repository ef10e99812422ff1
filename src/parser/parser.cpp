// The binary wire parser: the message loop (tags, paths, unknown records),
// value decoding, group scanning and field skipping.
//
// The value decoders on the hot path return a new reference or nullptr with
// the exception just raised; their callers take it off the indicator at once
// (fetch_error), before anything else can run.
#include "parser/parser.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "descriptor/handles.h"
#include "module/copy_bytes.h"
#include "module/errors.h"
#include "module/stack_guard.h"
#include "nativemessage/field_access.h"
#include "nativemessage/native_message.h"

namespace qx {

namespace {

// ---- errors -----------------------------------------------------------------------

[[gnu::cold]] PyObject* raise_invalid_varint() noexcept {
    PyErr_SetString(PyExc_ValueError, "invalid varint");
    return nullptr;
}

[[gnu::cold]] PyObject* raise_end_of_buffer(std::uint64_t needed, std::size_t available) noexcept {
    PyErr_Format(PyExc_ValueError, "unexpected end of buffer: needed %llu bytes but only %zu available",
                 static_cast<unsigned long long>(needed), available);
    return nullptr;
}

[[gnu::cold]] Error invalid_varint() noexcept {
    raise_invalid_varint();
    return fetch_error();
}

[[gnu::cold]] Error end_of_buffer(std::uint64_t needed, std::size_t available) noexcept {
    raise_end_of_buffer(needed, available);
    return fetch_error();
}

[[gnu::cold]] Error invalid_wire_type(unsigned wire) noexcept {
    return make_error(PyExc_ValueError, "invalid wire type: %u", wire);
}

[[gnu::cold]] Error invalid_field_number() noexcept {
    return make_error(PyExc_ValueError, "invalid field number: 0");
}

[[gnu::cold]] Error unterminated_group() noexcept { return make_error(PyExc_ValueError, "unterminated group"); }

[[gnu::cold]] Error mismatched_group_end(std::uint32_t expected, std::uint32_t got) noexcept {
    return make_error(PyExc_ValueError, "mismatched group end tag: expected %u, got %u",
                      static_cast<unsigned>(expected), static_cast<unsigned>(got));
}

[[gnu::cold]] Error unexpected_end_group(std::uint32_t number) noexcept {
    return make_error(PyExc_ValueError, "Unexpected end group tag for field %u", static_cast<unsigned>(number));
}

[[gnu::cold]] Error unterminated_unknown_group() noexcept {
    return make_error(PyExc_ValueError, "Unterminated group in unknown field");
}

// ---- varints and fixed-width values ---------------------------------------------

// Two bytes and more. With ten bytes at hand no byte needs a bounds test.
[[gnu::noinline]] bool read_varint_slow(Cursor& c, std::uint64_t& out) noexcept {
    const std::uint8_t* p = c.p;
    if (c.end - p >= 10) {
        std::uint64_t r = p[0] & 0x7Fu;
        for (int i = 1; i < 9; ++i) {
            std::uint64_t b = p[i];
            r |= (b & 0x7Fu) << (7 * i);
            if (b < 0x80) {
                c.p = p + i + 1;
                out = r;
                return true;
            }
        }
        // The tenth byte holds bit 63 alone.
        std::uint8_t last = p[9];
        if (last > 1) return false;
        out = r | (static_cast<std::uint64_t>(last) << 63);
        c.p = p + 10;
        return true;
    }
    std::uint64_t r = 0;
    for (int i = 0; i < 10; ++i) {
        if (p == c.end) return false;
        std::uint8_t b = *p++;
        if (i == 9 && b > 1) return false;
        r |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) {
            c.p = p;
            out = r;
            return true;
        }
    }
    return false;
}

// A value or length: at most 10 bytes, the tenth 0 or 1.
// The byte is read once, tested and used: input that changes meanwhile gives
// some value, never a one-byte varint above 127.
[[gnu::always_inline]] inline bool read_varint(Cursor& c, std::uint64_t& out) noexcept {
    if (c.p != c.end) [[likely]] {
        std::uint8_t b = *c.p;
        if (b < 0x80) [[likely]] {
            out = b;
            ++c.p;
            return true;
        }
    }
    return read_varint_slow(c, out);
}

[[gnu::noinline]] bool read_tag_slow(Cursor& c, std::uint32_t& out) noexcept {
    const std::uint8_t* p = c.p;
    std::uint32_t r = 0;
    for (int i = 0; i < 5; ++i) {
        if (p == c.end) return false;
        std::uint8_t b = *p++;
        // The fifth byte holds bits 28 to 31; anything above means 2^32 or
        // more, or a sixth byte.
        if (i == 4 && b > 0x0F) return false;
        r |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) {
            c.p = p;
            out = r;
            return true;
        }
    }
    return false;
}

// A tag: at most 5 bytes, below 2^32.
[[gnu::always_inline]] inline bool read_tag(Cursor& c, std::uint32_t& out) noexcept {
    if (c.p != c.end) [[likely]] {
        std::uint8_t b0 = c.p[0];
        if (b0 < 0x80) [[likely]] {
            out = b0;
            c.p += 1;
            return true;
        }
        if (c.end - c.p >= 2) {
            // Read once: a byte that changes meanwhile must not be tested
            // as one value and used as another.
            std::uint8_t b1 = c.p[1];
            if (b1 < 0x80) {
                out = (b0 & 0x7Fu) | (static_cast<std::uint32_t>(b1) << 7);
                c.p += 2;
                return true;
            }
        }
    }
    return read_tag_slow(c, out);
}

// The varint of v in exactly `len` bytes, at least its shortest length:
// the groups above v's own are zero, under continuation bits. A varint
// read from `len` bytes is written back so byte for byte.
inline void write_varint_padded(std::uint8_t* out, std::uint64_t v, std::size_t len) noexcept {
    for (std::size_t i = 0; i + 1 < len; ++i) {
        out[i] = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    out[len - 1] = static_cast<std::uint8_t>(v);
}

// A length varint, checked against the bytes left.
inline Result<std::size_t> read_length(Cursor& c) noexcept {
    std::uint64_t n;
    if (!read_varint(c, n)) [[unlikely]] return invalid_varint();
    if (n > c.left()) [[unlikely]] return end_of_buffer(n, c.left());
    return static_cast<std::size_t>(n);
}

inline Status step_over(Cursor& c, std::size_t width) noexcept {
    if (c.left() < width) [[unlikely]] return end_of_buffer(width, c.left());
    c.p += width;
    return ok();
}

// ---- Python values ---------------------------------------------------------------

inline Result<Ref> owned(PyObject* p) noexcept {
    if (p == nullptr) [[unlikely]] return fetch_error();
    return Ref::steal(p);
}

inline PyObject* int_from_u64(std::uint64_t v) noexcept {
    if (v <= static_cast<std::uint64_t>(LONG_MAX)) return PyLong_FromLong(static_cast<long>(v));
    return PyLong_FromUnsignedLongLong(v);
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline bool all_ascii(const std::uint8_t* p, std::size_t n) noexcept {
    if (n >= 8) {
        std::uint64_t acc = 0;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            acc |= w;
            if ((i & 63) == 56 && (acc & kHighBits)) return false;
        }
        std::uint64_t last;
        std::memcpy(&last, p + n - 8, 8);
        return ((acc | last) & kHighBits) == 0;
    }
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return ((a | b) & 0x80808080u) == 0;
    }
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc |= p[i];
    return acc < 0x80;
}

// The input is read once: another thread may be rewriting a buffer that its
// owner exports, and a str whose bytes changed between the ASCII test and
// the copy would break the interpreter's invariants. So the bytes are copied
// into a new compact ASCII str first and tested there; pure ASCII is done.
// Anything else is decoded from that private copy (which never escapes) by
// the interpreter's strict UTF-8 decoder, whose error passes on; the empty
// and one-character strs come from the decoder's caches.
inline PyObject* new_str(const std::uint8_t* p, std::size_t n) noexcept {
    if (n <= 1) {
        std::uint8_t one = n == 1 ? p[0] : 0;
        return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(&one), static_cast<Py_ssize_t>(n), nullptr);
    }
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s == nullptr) return nullptr;
    auto* d = static_cast<std::uint8_t*>(PyUnicode_DATA(s));
    copy_bytes(d, p, n);
    if (all_ascii(d, n)) [[likely]] return s;
    PyObject* decoded = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(d), static_cast<Py_ssize_t>(n), nullptr);
    Py_DECREF(s);
    return decoded;
}

inline PyObject* new_bytes(const std::uint8_t* p, std::size_t n) noexcept {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (b == nullptr || n == 0) return b;
    copy_bytes(PyBytes_AS_STRING(b), p, n);
    return b;
}

inline PyObject* new_int(long v) noexcept { return PyLong_FromLong(v); }

// The Python value of a varint of a scalar type that is read as a varint.
inline PyObject* varint_value(ScalarType t, std::uint64_t v) noexcept {
    switch (t) {
        case ScalarType::Int32: return new_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        case ScalarType::Int64: return new_int(static_cast<long>(static_cast<std::int64_t>(v)));
        case ScalarType::UInt32: return new_int(static_cast<long>(static_cast<std::uint32_t>(v)));
        case ScalarType::UInt64: return int_from_u64(v);
        case ScalarType::Bool: return Py_NewRef(v != 0 ? Py_True : Py_False);
        case ScalarType::SInt32: return new_int(zigzag_decode32(v));
        case ScalarType::SInt64: return new_int(static_cast<long>(zigzag_decode64(v)));
        default: return nullptr;
    }
}

static_assert(sizeof(long) == 8, "64-bit integers are made with PyLong_FromLong");

// ---- scalars ------------------------------------------------------------------------

// One scalar of type t: a new reference, or nullptr with the error raised.
[[gnu::always_inline]] inline PyObject* decode_scalar_raw(ScalarType t, Cursor& c) noexcept {
    switch (t) {
        case ScalarType::Double: {
            if (c.left() < 8) [[unlikely]] return raise_end_of_buffer(8, c.left());
            std::uint64_t bits = load_le64(c.p);
            c.p += 8;
            return PyFloat_FromDouble(std::bit_cast<double>(bits));
        }
        case ScalarType::Float: {
            if (c.left() < 4) [[unlikely]] return raise_end_of_buffer(4, c.left());
            std::uint32_t bits = load_le32(c.p);
            c.p += 4;
            return PyFloat_FromDouble(static_cast<double>(std::bit_cast<float>(bits)));
        }
        case ScalarType::Fixed64: {
            if (c.left() < 8) [[unlikely]] return raise_end_of_buffer(8, c.left());
            std::uint64_t bits = load_le64(c.p);
            c.p += 8;
            return int_from_u64(bits);
        }
        case ScalarType::SFixed64: {
            if (c.left() < 8) [[unlikely]] return raise_end_of_buffer(8, c.left());
            std::uint64_t bits = load_le64(c.p);
            c.p += 8;
            return new_int(static_cast<long>(static_cast<std::int64_t>(bits)));
        }
        case ScalarType::Fixed32: {
            if (c.left() < 4) [[unlikely]] return raise_end_of_buffer(4, c.left());
            std::uint32_t bits = load_le32(c.p);
            c.p += 4;
            return new_int(static_cast<long>(bits));
        }
        case ScalarType::SFixed32: {
            if (c.left() < 4) [[unlikely]] return raise_end_of_buffer(4, c.left());
            std::uint32_t bits = load_le32(c.p);
            c.p += 4;
            return new_int(static_cast<std::int32_t>(bits));
        }
        case ScalarType::String:
        case ScalarType::Bytes: {
            std::uint64_t n;
            if (!read_varint(c, n)) [[unlikely]] return raise_invalid_varint();
            if (n > c.left()) [[unlikely]] return raise_end_of_buffer(n, c.left());
            const std::uint8_t* p = c.p;
            c.p += n;
            return t == ScalarType::String ? new_str(p, n) : new_bytes(p, n);
        }
        default: {
            std::uint64_t v;
            if (!read_varint(c, v)) [[unlikely]] return raise_invalid_varint();
            return varint_value(t, v);
        }
    }
}

Result<Ref> decode_scalar(ScalarType t, Cursor& c) noexcept { return owned(decode_scalar_raw(t, c)); }

// ---- values ---------------------------------------------------------------------------

// A decoded value, or (obj empty) a closed-enum number the enum does not list.
struct Decoded {
    Ref obj;
    std::int32_t unlisted = 0;
};

// A growable stack of field numbers for group scanning: inline for the usual
// shallow nesting, on the module allocator beyond it.
class GroupStack {
public:
    GroupStack() noexcept = default;
    GroupStack(const GroupStack&) = delete;
    ~GroupStack() {
        if (heap_) raw_free(heap_, cap_ * sizeof(std::uint32_t), alignof(std::uint32_t));
    }

    void push(std::uint32_t n) noexcept {
        if (size_ == cap_) grow();
        data()[size_++] = n;
    }
    std::uint32_t top() const noexcept { return data()[size_ - 1]; }
    void pop() noexcept { --size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    std::uint32_t* data() noexcept { return heap_ ? heap_ : inline_; }
    const std::uint32_t* data() const noexcept { return heap_ ? heap_ : inline_; }
    void grow() noexcept {
        std::size_t cap = cap_ * 2;
        auto* p = static_cast<std::uint32_t*>(alloc_or_die(cap * sizeof(std::uint32_t), alignof(std::uint32_t)));
        std::memcpy(p, data(), size_ * sizeof(std::uint32_t));
        if (heap_) raw_free(heap_, cap_ * sizeof(std::uint32_t), alignof(std::uint32_t));
        heap_ = p;
        cap_ = cap;
    }

    std::uint32_t inline_[16];
    std::uint32_t* heap_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 16;
};

// Finds the end of a group whose start tag has just been read: `body` gets
// the bytes up to its matching end-group tag and `c` is left after that tag.
// Nested groups are only matched here, not depth-checked: that happens when
// the body is parsed.
Status scan_group(std::uint32_t number, Cursor& c, Cursor& body) noexcept {
    if (c.empty()) return unterminated_group();
    GroupStack stack;
    stack.push(number);
    const std::uint8_t* start = c.p;
    for (;;) {
        const std::uint8_t* tag_at = c.p;
        std::uint32_t tag;
        if (!read_tag(c, tag)) return invalid_varint();
        std::uint32_t n = tag >> 3;
        switch (tag & 7) {
            case kWireVarint: {
                std::uint64_t v;
                if (!read_varint(c, v)) return invalid_varint();
                break;
            }
            case kWireFixed64: QX_TRY(step_over(c, 8)); break;
            case kWireFixed32: QX_TRY(step_over(c, 4)); break;
            case kWireLen: {
                QX_TRY_ASSIGN(std::size_t len, read_length(c));
                c.p += len;
                break;
            }
            case kWireStartGroup: stack.push(n); break;
            case kWireEndGroup:
                if (n != stack.top()) return mismatched_group_end(stack.top(), n);
                stack.pop();
                if (stack.empty()) {
                    body = Cursor{start, tag_at};
                    return ok();
                }
                break;
            default:
                return invalid_wire_type(tag & 7);
        }
        if (c.empty()) return unterminated_group();
    }
}

// The value type's slots are byte offsets that fit only instances of the
// class they were resolved on (the handle's class, whose marshaler it is).
inline Status check_fits(PyObject* obj, const MessageHandle& h, const MessageMarshaler& vm) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    auto* want = reinterpret_cast<PyTypeObject*>(h.cls.get());
    auto* mcls = reinterpret_cast<PyTypeObject*>(vm.cls.get());
    if (tp == want && want == mcls) [[likely]] return ok();
    if (PyType_IsSubtype(tp, mcls) && PyType_IsSubtype(tp, want)) return ok();
    return downcast_error(obj, want);
}

Result<Decoded> parse_message_value(const Field& e, std::uint32_t tag, std::uint8_t wire, PyObject* message,
                                    Cursor& c, bool ignore, std::uint32_t depth, bool unshared) noexcept {
    Cursor body{nullptr, nullptr};
    if (wire == kWireLen) {
        QX_TRY_ASSIGN(std::size_t n, read_length(c));
        body = c.take(n);
    } else {
        QX_TRY(scan_group(tag >> 3, c, body));
    }
    MessageHandle& h = *e.elem.handle;
    QX_TRY_ASSIGN(MessageMarshaler* vm, resolve_handle(h));
    Ref target;
    bool fresh = false;
    if (message != nullptr) {
        QX_TRY_ASSIGN(Ref current, unshared ? read_field_unshared(e, message) : read_field(e, message));
        if (current && current.get() != Py_None) {
            if (!is_instance_of(current.get(), native_message_class().get())) {
                QX_TRY(as_native_message(current.get()));
            }
            QX_TRY(check_fits(current.get(), h, *vm));
            target = std::move(current);
        }
    }
    if (!target) {
        QX_TRY_ASSIGN(target, new_message_with(*vm, h.cls.get(), &fresh, true));
        QX_TRY(check_fits(target.get(), h, *vm));
    }
    QX_TRY(parse_fields(vm->table, target.get(), body, ignore, depth + 1, fresh));
    if (fresh) QX_TRY(fill_missing_defaults(*vm, target.get()));
    return Decoded{std::move(target), 0};
}

Result<Decoded> parse_enum_value(const Field& e, Cursor& c) noexcept {
    std::uint64_t v;
    if (!read_varint(c, v)) [[unlikely]] return invalid_varint();
    auto number = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    const EnumTable& t = *e.elem.enum_table;
    if (PyObject* member = t.member(number)) return Decoded{Ref::borrow(member), 0};
    if (!t.open) return Decoded{Ref(), number};
    QX_TRY_ASSIGN(Ref n, owned(PyLong_FromLong(number)));
    QX_TRY_ASSIGN(Ref member, owned(PyObject_CallOneArg(t.enum_class.get(), n.get())));
    return Decoded{std::move(member), 0};
}

// One value of the entry's kind. `message` is given for a singular field
// only, so that a message field merges into the message it holds.
Result<Decoded> parse_value(const Field& e, std::uint32_t tag, std::uint8_t wire, PyObject* message, bool unshared, Cursor& c,
                            bool ignore, std::uint32_t depth) noexcept {
    switch (e.elem.tag) {
        case ElementKind::Tag::Scalar: {
            QX_TRY_ASSIGN(Ref v, decode_scalar(e.elem.scalar, c));
            return Decoded{std::move(v), 0};
        }
        case ElementKind::Tag::Enum:
            return parse_enum_value(e, c);
        case ElementKind::Tag::Message:
            return parse_message_value(e, tag, wire, message, c, ignore, depth, unshared);
    }
    return panic("parse_value: unknown value kind");
}

// ---- unknown-field records ------------------------------------------------------------

Status append_unknown_record(PyObject* message, std::uint32_t number, Ref bytes) noexcept {
    PyObject* dict = unknown_fields_of(message);
    if (dict == nullptr) return fetch_error();
    QX_TRY_ASSIGN(Ref key, owned(PyLong_FromUnsignedLong(number)));
    PyObject* found = nullptr;
    int r = PyDict_GetItemRef(dict, key.get(), &found);
    if (r < 0) return fetch_error();
    if (r == 0) {
        QX_TRY_ASSIGN(Ref fresh, owned(PyList_New(0)));
        // Another thread may store a list under the key meanwhile: use whichever is there.
        if (PyDict_SetDefaultRef(dict, key.get(), fresh.get(), &found) < 0) return fetch_error();
    }
    Ref list = Ref::steal(found);
    if (!PyList_Check(list.get())) return downcast_error(list.get(), "list");
    return checked_status(PyList_Append(list.get(), bytes.get()));
}

// A closed-enum number the enum does not list: the tag, then the number as
// the varint of its 64-bit sign extension.
[[gnu::noinline]] Status keep_enum_number(PyObject* message, std::uint32_t tag, std::int32_t number) noexcept {
    std::uint8_t buf[16];
    std::size_t n = encode_varint(buf, tag);
    n += encode_varint(buf + n, static_cast<std::uint64_t>(static_cast<std::int64_t>(number)));
    const auto* bytes = reinterpret_cast<const char*>(buf);
    QX_TRY_ASSIGN(Ref b, checked(PyBytes_FromStringAndSize(bytes, static_cast<Py_ssize_t>(n))));
    return append_unknown_record(message, tag >> 3, std::move(b));
}

// ---- the three paths --------------------------------------------------------------------

Status parse_singular(const Field& e, std::uint32_t tag, std::uint8_t wire, PyObject* message, Cursor& c,
                      bool ignore, std::uint32_t depth, bool unshared) noexcept {
    QX_TRY_ASSIGN(Decoded v, parse_value(e, tag, wire, message, unshared, c, ignore, depth));
    if (!v.obj) {
        if (ignore) return ok();
        return keep_enum_number(message, tag, v.unlisted);
    }
    if (unshared) return store_field_unshared(e, message, v.obj.get(), e.marks_presence);
    return store_field(e, message, v.obj.get(), e.marks_presence);
}

// Decoded elements of a packed run, appended to the list at once. Also on
// an error the elements decoded before it are appended, as if each had been
// appended on its own.
class Batch {
public:
    Batch(PyObject* list, std::size_t capacity) noexcept : target_(list), cap_(capacity) {}
    Batch(const Batch&) = delete;
    ~Batch() { Py_XDECREF(items_); }

    Status init() noexcept {
        if (cap_ == 0) return ok();
        items_ = PyList_New(static_cast<Py_ssize_t>(cap_));
        if (items_ == nullptr) return fetch_error();
        return ok();
    }
    // Takes the reference; the capacity bounds the number of elements.
    void add(PyObject* v) noexcept { PyList_SET_ITEM(items_, static_cast<Py_ssize_t>(n_++), v); }
    bool full() const noexcept { return n_ == cap_; }
    // Appends what the batch holds and starts another of `capacity` slots.
    Status refill(std::size_t capacity) noexcept {
        QX_TRY(flush());
        cap_ = capacity;
        return init();
    }

    Status flush() noexcept {
        if (items_ == nullptr || n_ == 0) return ok();
        // The list is still ours alone: its unused tail goes before anyone sees it.
        Py_SET_SIZE(items_, static_cast<Py_ssize_t>(n_));
        Status s = checked_status(PyList_SetSlice(target_, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items_));
        Py_CLEAR(items_);
        n_ = 0;
        return s;
    }

private:
    PyObject* target_;
    PyObject* items_ = nullptr;
    std::size_t cap_;
    std::size_t n_ = 0;
};

inline std::size_t count_varint_ends(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t ends = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        ends += 8 - static_cast<std::size_t>(std::popcount(w & kHighBits));
    }
    for (; i < n; ++i) ends += p[i] < 0x80;
    return ends;
}

// `count(run)` is the number of elements the rest of the run holds. The
// batch is sized by it once; should the bytes change under the parse (a
// buffer rewritten by its owner meanwhile) and the run yield more, the batch
// is appended and another one sized for the rest. Every element takes at
// least one byte, so the run always ends.
template <class Count, class Decode>
Status packed_loop(PyObject* list, Cursor& run, Count&& count, Decode&& decode) noexcept {
    Batch batch(list, count(run));
    QX_TRY(batch.init());
    while (!run.empty()) {
        if (batch.full()) [[unlikely]] QX_TRY(batch.refill(std::max<std::size_t>(count(run), 1)));
        PyObject* v = decode(run);
        if (v == nullptr) [[unlikely]] {
            Error e = fetch_error();
            QX_TRY(batch.flush());
            return e;
        }
        batch.add(v);
    }
    return batch.flush();
}

template <std::size_t Width, class Make>
Status packed_fixed(PyObject* list, Cursor run, Make&& make) noexcept {
    auto count = [](const Cursor& r) { return (r.left() + Width - 1) / Width; };
    return packed_loop(list, run, count, [&](Cursor& r) -> PyObject* {
        if (r.left() < Width) [[unlikely]] return raise_end_of_buffer(Width, r.left());
        const std::uint8_t* p = r.p;
        r.p += Width;
        return make(p);
    });
}

template <class Make>
Status packed_varints(PyObject* list, Cursor run, Make&& make) noexcept {
    // Every varint ends in exactly one byte below 0x80.
    auto count = [](const Cursor& r) { return count_varint_ends(r.p, r.left()); };
    return packed_loop(list, run, count, [&](Cursor& r) -> PyObject* {
        std::uint64_t v;
        if (!read_varint(r, v)) [[unlikely]] return raise_invalid_varint();
        return make(v);
    });
}

// A packed run of scalars: a tight loop per type, appending once.
Status parse_packed_scalars(ScalarType t, PyObject* list, Cursor run) noexcept {
    switch (t) {
        case ScalarType::Double:
            return packed_fixed<8>(list, run, [](const std::uint8_t* p) {
                return PyFloat_FromDouble(std::bit_cast<double>(load_le64(p)));
            });
        case ScalarType::Float:
            return packed_fixed<4>(list, run, [](const std::uint8_t* p) {
                return PyFloat_FromDouble(static_cast<double>(std::bit_cast<float>(load_le32(p))));
            });
        case ScalarType::Fixed64:
            return packed_fixed<8>(list, run, [](const std::uint8_t* p) { return int_from_u64(load_le64(p)); });
        case ScalarType::SFixed64:
            return packed_fixed<8>(list, run, [](const std::uint8_t* p) {
                return new_int(static_cast<long>(static_cast<std::int64_t>(load_le64(p))));
            });
        case ScalarType::Fixed32:
            return packed_fixed<4>(list, run, [](const std::uint8_t* p) { return new_int(static_cast<long>(load_le32(p))); });
        case ScalarType::SFixed32:
            return packed_fixed<4>(list, run, [](const std::uint8_t* p) {
                return new_int(static_cast<std::int32_t>(load_le32(p)));
            });
        case ScalarType::Int32:
            return packed_varints(list, run, [](std::uint64_t v) {
                return new_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
            });
        case ScalarType::Int64:
            return packed_varints(list, run, [](std::uint64_t v) {
                return new_int(static_cast<long>(static_cast<std::int64_t>(v)));
            });
        case ScalarType::UInt32:
            return packed_varints(list, run, [](std::uint64_t v) {
                return new_int(static_cast<long>(static_cast<std::uint32_t>(v)));
            });
        case ScalarType::UInt64:
            return packed_varints(list, run, [](std::uint64_t v) { return int_from_u64(v); });
        case ScalarType::Bool:
            return packed_varints(list, run, [](std::uint64_t v) { return Py_NewRef(v != 0 ? Py_True : Py_False); });
        case ScalarType::SInt32:
            return packed_varints(list, run, [](std::uint64_t v) { return new_int(zigzag_decode32(v)); });
        case ScalarType::SInt64:
            return packed_varints(list, run, [](std::uint64_t v) { return new_int(static_cast<long>(zigzag_decode64(v))); });
        default:
            return panic("packed run of a type that is not packable");
    }
}

// The list or dict a repeated or map field appends to.
Result<Ref> container(const Field& e, PyObject* message, bool unshared) noexcept {
    if (!unshared) return read_slot(e.slot, message);
    QX_TRY_ASSIGN(PyObject* c, container_unshared(e, message));
    return Ref::borrow(c);
}

Status parse_list(const Field& e, std::uint32_t tag, std::uint8_t wire, PyObject* message, Cursor& c,
                  bool ignore, std::uint32_t depth, bool unshared) noexcept {
    QX_TRY_ASSIGN(Ref list, container(e, message, unshared));
    if (!PyList_Check(list.get())) [[unlikely]] return downcast_error(list.get(), "list");
    if (wire == kWireLen && e.packable) {
        QX_TRY_ASSIGN(std::size_t n, read_length(c));
        Cursor run = c.take(n);
        if (e.elem.tag == ElementKind::Tag::Scalar) return parse_packed_scalars(e.elem.scalar, list.get(), run);
        std::uint32_t element_tag = (tag & ~7u) | e.element_wire;
        while (!run.empty()) {
            QX_TRY_ASSIGN(Decoded v, parse_value(e, tag, kWireLen, nullptr, false, run, ignore, depth));
            if (!v.obj) {
                if (!ignore) QX_TRY(keep_enum_number(message, element_tag, v.unlisted));
                continue;
            }
            QX_TRY(checked_status(PyList_Append(list.get(), v.obj.get())));
        }
        return ok();
    }
    if (e.elem.tag == ElementKind::Tag::Scalar) {
        PyObject* v = decode_scalar_raw(e.elem.scalar, c);
        if (v == nullptr) [[unlikely]] return fetch_error();
        Status s = checked_status(PyList_Append(list.get(), v));
        Py_DECREF(v);
        return s;
    }
    QX_TRY_ASSIGN(Decoded v, parse_value(e, tag, wire, nullptr, false, c, ignore, depth));
    if (!v.obj) {
        if (ignore) return ok();
        return keep_enum_number(message, tag, v.unlisted);
    }
    return checked_status(PyList_Append(list.get(), v.obj.get()));
}

// What the bytes of one map entry give: its key and value (either may be
// missing), or that the entry is kept as an unknown record: a key or value
// of another wire type, or a closed enum's unlisted number.
struct Entry {
    Ref key;
    Ref value;
    bool keep = false;
};

Result<Entry> decode_entry(const Field& e, Cursor entry, bool ignore, std::uint32_t depth) noexcept {
    const Field& ve = *e.map_value;
    ScalarType key_type = e.key;
    std::uint8_t key_wire = scalar_wire_type(key_type);
    Entry out;
    bool unlisted = false;
    while (!entry.empty()) {
        std::uint32_t t;
        if (!read_tag(entry, t)) return invalid_varint();
        std::uint32_t number = t >> 3;
        auto w = static_cast<std::uint8_t>(t & 7);
        if (w >= 6) return invalid_wire_type(w);
        if (number == 1) {
            if (w != key_wire) {
                out.keep = true;
                return out;
            }
            QX_TRY_ASSIGN(out.key, decode_scalar(key_type, entry));
        } else if (number == 2) {
            if (w != ve.expected_wire) {
                out.keep = true;
                return out;
            }
            QX_TRY_ASSIGN(Decoded v, parse_value(ve, t, w, nullptr, false, entry, ignore, depth));
            unlisted = !v.obj;
            out.value = std::move(v.obj);
        } else {
            QX_TRY(skip_field(number, w, entry, depth + 1));
        }
    }
    out.keep = unlisted;
    return out;
}

// The record of a map entry that is kept unknown: the tag and the length
// in their shortest varints, then a copy of the entry's bytes.
Result<Ref> entry_record(std::uint32_t tag, const std::uint8_t* entry, std::size_t n, std::size_t& head) noexcept {
    std::uint8_t buf[20];
    head = encode_varint(buf, tag);
    head += encode_varint(buf + head, n);
    QX_TRY_ASSIGN(Ref b, owned(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head + n))));
    char* out = PyBytes_AS_STRING(b.get());
    std::memcpy(out, buf, head);
    if (n != 0) copy_bytes(out + head, entry, n);
    return b;
}

Status parse_map_entry(const Field& e, std::uint32_t tag, PyObject* message, Cursor& c, bool ignore,
                       std::uint32_t depth, bool unshared) noexcept {
    QX_TRY_ASSIGN(std::size_t n, read_length(c));
    Cursor entry = c.take(n);
    QX_TRY_ASSIGN(Entry got, decode_entry(e, entry, ignore, depth));
    if (got.keep) {
        if (ignore) return ok();
        // What is kept is decided again on the copy that is kept: a buffer
        // that its owner rewrites meanwhile (even from a hook that the
        // entry's value ran) must not leave an entry that was never checked.
        std::size_t head = 0;
        QX_TRY_ASSIGN(Ref record, entry_record(tag, entry.p, n, head));
        const auto* copy = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(record.get())) + head;
        QX_TRY_ASSIGN(got, decode_entry(e, Cursor{copy, copy + n}, ignore, depth));
        if (got.keep) return append_unknown_record(message, tag >> 3, std::move(record));
    }
    const Field& ve = *e.map_value;
    if (!got.key) got.key = e.key_default;
    if (!got.value) {
        if (ve.elem.tag == ElementKind::Tag::Message) {
            // A full constructor call, as a Python caller would make it.
            QX_TRY_ASSIGN(got.value, owned(PyObject_CallNoArgs(ve.elem.handle->cls.get())));
        } else {
            got.value = e.value_default;
        }
    }
    QX_TRY_ASSIGN(Ref dict, container(e, message, unshared));
    if (!PyDict_Check(dict.get())) [[unlikely]] return downcast_error(dict.get(), "dict");
    return checked_status(PyObject_SetItem(dict.get(), got.key.get(), got.value.get()));
}

}  // namespace

// ---- entry points ---------------------------------------------------------------------------

Status keep_unknown_field(PyObject* message, std::uint32_t tag, std::size_t tag_len, Cursor& c,
                          std::uint32_t depth) noexcept {
    std::uint32_t number = tag >> 3;
    auto wire = static_cast<std::uint8_t>(tag & 7);
    const std::uint8_t* value = c.p;
    // Where the record ends, found on the input...
    QX_TRY(skip_field(number, wire, c, depth));
    auto n = static_cast<std::size_t>(c.p - value);
    QX_TRY_ASSIGN(Ref b, owned(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(tag_len + n))));
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b.get()));
    // ...then the record is checked again on its copy, which is what is
    // kept: a buffer that its owner rewrites meanwhile must not leave a
    // record that was never checked. The tag is written from the number
    // read, in as many bytes as it took (one encoding per length).
    write_varint_padded(out, tag, tag_len);
    if (n != 0) copy_bytes(out + tag_len, value, n);
    Cursor copy{out + tag_len, out + tag_len + n};
    QX_TRY(skip_field(number, wire, copy, depth));
    if (!copy.empty()) [[unlikely]] {
        // Shorter now: keep what was checked, and read on after it.
        auto kept = static_cast<std::size_t>(copy.p - (out + tag_len));
        c.p = value + kept;
        QX_TRY_ASSIGN(b, owned(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out),
                                                         static_cast<Py_ssize_t>(tag_len + kept))));
    }
    return append_unknown_record(message, number, std::move(b));
}

Status skip_field(std::uint32_t number, std::uint8_t wire, Cursor& c, std::uint32_t depth) noexcept {
    if (depth > kMaxRecursionDepth) return skip_depth_exceeded(number);
    switch (wire) {
        case kWireVarint: {
            std::uint64_t v;
            if (!read_varint(c, v)) return invalid_varint();
            return ok();
        }
        case kWireFixed64: return step_over(c, 8);
        case kWireFixed32: return step_over(c, 4);
        case kWireLen: {
            QX_TRY_ASSIGN(std::size_t n, read_length(c));
            c.p += n;
            return ok();
        }
        case kWireEndGroup: return unexpected_end_group(number);
        case kWireStartGroup: {
            StackGuard guard;
            QX_TRY(guard.enter(" while skipping a field"));
            while (!c.empty()) {
                std::uint32_t tag;
                if (!read_tag(c, tag)) return invalid_varint();
                std::uint32_t n = tag >> 3;
                auto w = static_cast<std::uint8_t>(tag & 7);
                if (w >= 6) return invalid_wire_type(w);
                if (w == kWireEndGroup) {
                    if (n == number) return ok();
                    return mismatched_group_end(number, n);
                }
                // Each nested group is one level deeper; other fields stay at this depth.
                QX_TRY(skip_field(n, w, c, w == kWireStartGroup ? depth + 1 : depth));
            }
            return unterminated_unknown_group();
        }
        default:
            return invalid_wire_type(wire);
    }
}

Status parse_fields(const FieldTable& table, PyObject* message, Cursor& c, bool ignore,
                    std::uint32_t depth, bool unshared) noexcept {
    if (depth > kMaxRecursionDepth) [[unlikely]] return parse_depth_exceeded();
    StackGuard guard;
    QX_TRY(guard.enter(" while parsing message", depth));
    while (!c.empty()) {
        const std::uint8_t* start = c.p;
        std::uint32_t tag;
        if (!read_tag(c, tag)) [[unlikely]] return invalid_varint();
        std::uint32_t number = tag >> 3;
        auto wire = static_cast<std::uint8_t>(tag & 7);
        if (number == 0) [[unlikely]] return invalid_field_number();
        if (wire >= 6) [[unlikely]] return invalid_wire_type(wire);
        if (const Field* e = table.lookup(number)) [[likely]] {
            if (wire == e->expected_wire) [[likely]] {
                if (e->kind == FieldKind::Single) {
                    if (e->elem.tag == ElementKind::Tag::Scalar) {
                        // The common case, without the general value path.
                        PyObject* v = decode_scalar_raw(e->elem.scalar, c);
                        if (v == nullptr) [[unlikely]] return fetch_error();
                        Status s = unshared ? store_field_unshared(*e, message, v, e->marks_presence)
                                            : store_field(*e, message, v, e->marks_presence);
                        Py_DECREF(v);
                        QX_TRY(std::move(s));
                    } else {
                        QX_TRY(parse_singular(*e, tag, wire, message, c, ignore, depth, unshared));
                    }
                } else if (e->kind == FieldKind::List) {
                    QX_TRY(parse_list(*e, tag, wire, message, c, ignore, depth, unshared));
                } else {
                    QX_TRY(parse_map_entry(*e, tag, message, c, ignore, depth, unshared));
                }
                continue;
            }
            if (e->kind == FieldKind::List && (wire == e->element_wire || (wire == kWireLen && e->packable))) {
                QX_TRY(parse_list(*e, tag, wire, message, c, ignore, depth, unshared));
                continue;
            }
        }
        if (ignore) {
            QX_TRY(skip_field(number, wire, c, depth + 1));
        } else {
            QX_TRY(keep_unknown_field(message, tag, static_cast<std::size_t>(c.p - start), c, depth + 1));
        }
    }
    return ok();
}

Status parse_message(const MessageMarshaler& m, PyObject* message, ByteView view,
                     bool ignore_unknown_fields, bool unshared) noexcept {
    Cursor c{view.data(), view.data() + view.size()};
    Status s = parse_fields(m.table, message, c, ignore_unknown_fields, 0, unshared);
    view.release();
    return s;
}

Result<Ref> parse_new_message(const MessageMarshaler& m, PyObject* cls, ByteView view,
                              bool ignore_unknown_fields) noexcept {
    return new_filled_message(m, cls, [&](PyObject* message, bool fresh) noexcept {
        return parse_message(m, message, std::move(view), ignore_unknown_fields, fresh);
    });
}

}  // namespace qx
