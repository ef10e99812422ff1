// Well-known-type detection, read off the MessageMarshaler of classes made
// in Python: the standard's real types and hand-made look-alikes.
#include <gtest/gtest.h>

#include <string>

#include "descriptor/marshaler.h"
#include "descriptor/marshaler.h"
#include "python_env.h"
#include "descriptor/well_known.h"

namespace {

using qx::Ref;
using qx::ScalarType;
using qx::StorageSlot;
using qx::WellKnownType;
using qx_test::attr;
using qx_test::call_case;
using qx_test::str_equals;
using qx_test::take_error_text;
using Kind = WellKnownType::Kind;

// Builds classes through the Python module wkt_cases and reads the detection result off each
// class's marshaler.
class WktDetection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qx_test::python_ready()); }

    // A class from wkt_cases (a failure is reported with its Python error).
    static Ref make(const char* func, const char* arg = nullptr) {
        // call_case yields an empty Ref on a Python error. The failure is recorded here with that
        // error's text, and the empty Ref is passed on for the caller's ASSERT.
        Ref cls = call_case(func, arg);
        if (!cls) ADD_FAILURE() << func << "(" << (arg ? arg : "") << "): " << take_error_text();
        return cls;
    }

    // Builds the standard's own message class for a full name through wkt_cases.real.
    static Ref real(const char* full_name) { return make("real", full_name); }

    // The detection result kept by a prepared class; nullptr for a plain message.
    static const WellKnownType* wkt_of(PyObject* cls) {
        Ref m = attr(cls, "_ext_marshaler");
        if (!m) {
            ADD_FAILURE() << take_error_text();
            return nullptr;
        }
        qx::Result<qx::MessageMarshaler*> r = qx::as_message_marshaler(m.get());
        if (!r.ok()) {
            std::move(r).error().raise();
            ADD_FAILURE() << take_error_text();
            return nullptr;
        }
        // The marshaler's wkt pointer is null for any class that detection did not match.
        return r.value()->wkt;
    }

    // The slot is the __slots__ member `name` of the class: same offset, and
    // it reads what the generic attribute store put there.
    static void expect_member_slot(const StorageSlot& slot, PyObject* cls, const char* name) {
        // The static side: the slot must be a byte offset equal to the one in the class's member
        // descriptor for name.
        ASSERT_EQ(slot.kind(), StorageSlot::Kind::Offset) << name;
        Ref descr = attr(cls, name);
        ASSERT_TRUE(descr && Py_IS_TYPE(descr.get(), &PyMemberDescr_Type)) << name << take_error_text();
        EXPECT_EQ(slot.byte_offset(), reinterpret_cast<PyMemberDescrObject*>(descr.get())->d_member->offset) << name;

        // The dynamic side: a fresh object() is stored through the generic attribute path and must
        // come back, by identity, through read_slot. This shows the slot reads the same storage
        // the attribute writes.
        Ref inst = Ref::steal(PyObject_CallNoArgs(cls));
        Ref marker = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
        ASSERT_TRUE(inst && marker) << take_error_text();
        ASSERT_EQ(PyObject_GenericSetAttr(inst.get(), Ref::steal(PyUnicode_FromString(name)).get(), marker.get()), 0)
            << take_error_text();
        qx::Result<Ref> read = qx::read_slot(slot, inst.get());
        ASSERT_TRUE(read.ok()) << name;
        EXPECT_EQ(read.value().get(), marker.get()) << name;
    }

    // An empty handle gives nullptr, so a missing handle shows up as a mismatch rather than a
    // crash.
    static PyObject* handle_class(const qx::Arc<qx::MessageHandle>& h) { return h ? h->cls.get() : nullptr; }
};

TEST_F(WktDetection, TimestampAndDuration) {
    for (auto [name, kind] : {std::pair{"google.protobuf.Timestamp", Kind::Timestamp},
                              std::pair{"google.protobuf.Duration", Kind::Duration}}) {
        Ref cls = real(name);
        ASSERT_TRUE(cls);
        const WellKnownType* w = wkt_of(cls.get());
        ASSERT_NE(w, nullptr) << name;
        EXPECT_EQ(w->kind, kind) << name;
        // For both types, seconds sits in slot_a and nanos in slot_b.
        expect_member_slot(w->slot_a, cls.get(), "seconds");
        expect_member_slot(w->slot_b, cls.get(), "nanos");
    }
}

TEST_F(WktDetection, AnyAndFieldMask) {
    Ref any = real("google.protobuf.Any");
    ASSERT_TRUE(any);
    const WellKnownType* w = wkt_of(any.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, Kind::Any);
    expect_member_slot(w->slot_a, any.get(), "type_url");
    expect_member_slot(w->slot_b, any.get(), "value");

    Ref mask = real("google.protobuf.FieldMask");
    ASSERT_TRUE(mask);
    w = wkt_of(mask.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, Kind::FieldMask);
    // FieldMask has a single field, so only slot_a is checked.
    expect_member_slot(w->slot_a, mask.get(), "paths");
}

TEST_F(WktDetection, StructListValueAndValue) {
    Ref value = real("google.protobuf.Value");
    Ref st = real("google.protobuf.Struct");
    Ref list = real("google.protobuf.ListValue");
    // All three are made first, because the checks below compare handles against these class
    // objects.
    ASSERT_TRUE(value && st && list);

    const WellKnownType* w = wkt_of(st.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, Kind::Struct);
    expect_member_slot(w->slot_a, st.get(), "fields");
    // Struct and ListValue each hold a handle to Value. Value holds Struct in handle and ListValue
    // in handle2.
    EXPECT_EQ(handle_class(w->handle), value.get());

    w = wkt_of(list.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, Kind::ListValue);
    expect_member_slot(w->slot_a, list.get(), "values");
    EXPECT_EQ(handle_class(w->handle), value.get());

    w = wkt_of(value.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, Kind::Value);
    expect_member_slot(w->slot_a, value.get(), "kind");  // the oneof group of null_value
    const char* names[6] = {"null_value", "number_value", "string_value", "bool_value", "struct_value", "list_value"};
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(str_equals(w->value_names[i].get(), names[i])) << names[i];
    EXPECT_EQ(handle_class(w->handle), st.get());
    EXPECT_EQ(handle_class(w->handle2), list.get());
}

TEST_F(WktDetection, ValueNullDefaultIsTheFirstNullValueMember) {
    Ref value = real("google.protobuf.Value");
    Ref module = Ref::steal(PyImport_ImportModule("wkt_cases"));
    ASSERT_TRUE(value && module) << take_error_text();
    Ref member = Ref::steal(PyObject_CallMethod(module.get(), "real_member", "ss", "google.protobuf.NullValue",
                                                "NULL_VALUE"));
    ASSERT_TRUE(member) << take_error_text();
    const WellKnownType* w = wkt_of(value.get());
    ASSERT_NE(w, nullptr);
    // null_default must be the NULL_VALUE member of the real NullValue enum itself, as fetched
    // through wkt_cases.real_member, compared by identity.
    EXPECT_EQ(w->null_default.get(), member.get());
}

TEST_F(WktDetection, Wrappers) {
    const std::pair<const char*, ScalarType> cases[] = {
        {"google.protobuf.DoubleValue", ScalarType::Double}, {"google.protobuf.FloatValue", ScalarType::Float},
        {"google.protobuf.Int64Value", ScalarType::Int64},   {"google.protobuf.UInt64Value", ScalarType::UInt64},
        {"google.protobuf.Int32Value", ScalarType::Int32},   {"google.protobuf.UInt32Value", ScalarType::UInt32},
        {"google.protobuf.BoolValue", ScalarType::Bool},     {"google.protobuf.StringValue", ScalarType::String},
        {"google.protobuf.BytesValue", ScalarType::Bytes},
    };
    // Every wrapper records its scalar type, the field name value, and that field's slot in
    // slot_a.
    for (auto [name, scalar] : cases) {
        Ref cls = real(name);
        ASSERT_TRUE(cls);
        const WellKnownType* w = wkt_of(cls.get());
        ASSERT_NE(w, nullptr) << name;
        EXPECT_EQ(w->kind, Kind::Wrapper) << name;
        EXPECT_EQ(w->wrapper_scalar, scalar) << name;
        EXPECT_TRUE(str_equals(w->wrapper_name.get(), "value")) << name;
        expect_member_slot(w->slot_a, cls.get(), "value");
    }
}

TEST_F(WktDetection, EmptyIsPlain) {
    Ref cls = real("google.protobuf.Empty");
    ASSERT_TRUE(cls);
    // Empty matches no detected kind, so its marshaler keeps no wkt record.
    EXPECT_EQ(wkt_of(cls.get()), nullptr);
}

TEST_F(WktDetection, OnlyFilesUnderGoogleProtobufCount) {
    // Only paths starting with exactly google/protobuf/ count. The match is case-sensitive, must
    // be a prefix rather than a part of a longer path, and needs the trailing slash.
    // google/protobuf/x passes even though it names no standard file.
    const std::pair<const char*, bool> cases[] = {
        {"google/protobuf/timestamp.proto", true}, {"google/protobuf/x", true},
        {"other/timestamp.proto", false},           {"google/protobuf", false},  // no slash: 15 bytes
        {"google/protobufs/t.proto", false},        {"Google/protobuf/t.proto", false},
        {"x/google/protobuf/t.proto", false},
    };
    for (auto [file, detected] : cases) {
        Ref cls = make("timestamp_in", file);
        ASSERT_TRUE(cls);
        const WellKnownType* w = wkt_of(cls.get());
        // Detection is compared as a yes or no; where it happens, the kind must be Timestamp.
        EXPECT_EQ(w != nullptr, detected) << file;
        if (w != nullptr) {
            EXPECT_EQ(w->kind, Kind::Timestamp) << file;
        }
    }
}

TEST_F(WktDetection, LookAlikesWithTheWrongShapeArePlain) {
    // Each case names a wkt_cases function whose class must prepare as a plain message, with no
    // detection record.
    const char* cases[] = {
        "any_with_string_value",      // not a wrapper either, though `value` is a scalar
        "no_fields",
        "wrapper_with_second_field",
        "wrapper_with_list_value",
        "wrapper_with_enum_value",
        "known_name_wrapper_shape",   // google.protobuf.Duration shaped like a wrapper
        "struct_with_int32_values",
        "value_null_outside_oneof",
        "timestamp_with_swapped_types",
    };
    for (const char* c : cases) {
        Ref cls = make(c);
        ASSERT_TRUE(cls) << c;
        EXPECT_EQ(wkt_of(cls.get()), nullptr) << c;
    }
}

// Outside the known names, a class whose single scalar field is named value is detected as a
// wrapper. wrapper_name holds the field name, while the slot is the Python attribute value_.
TEST_F(WktDetection, AnyOtherNameWithOneScalarValueIsAWrapper) {
    Ref cls = make("unknown_name_string_wrapper");
    ASSERT_TRUE(cls);
    const WellKnownType* w = wkt_of(cls.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, Kind::Wrapper);
    EXPECT_EQ(w->wrapper_scalar, ScalarType::String);
    EXPECT_TRUE(str_equals(w->wrapper_name.get(), "value"));  // the field's name, not its attribute
    expect_member_slot(w->slot_a, cls.get(), "value_");
}

// Slots are matched to seconds and nanos by name, so a field declared before them shifts neither
// slot_a nor slot_b.
TEST_F(WktDetection, TimestampWithAnExtraFieldKeepsItsSlots) {
    Ref cls = make("timestamp_with_extra_field");  // the extra field comes first
    ASSERT_TRUE(cls);
    const WellKnownType* w = wkt_of(cls.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, Kind::Timestamp);
    expect_member_slot(w->slot_a, cls.get(), "seconds");
    expect_member_slot(w->slot_b, cls.get(), "nanos");
}

TEST_F(WktDetection, ValueKeepsLocalNamesAndItsOwnHandles) {
    Ref made = make("value_with_local_names");
    // value_with_local_names returns a 4-tuple of locally made classes: Value, Struct, ListValue
    // and the enum holding NULL_VALUE.
    ASSERT_TRUE(made && PyTuple_Check(made.get()) && PyTuple_GET_SIZE(made.get()) == 4);
    PyObject* value = PyTuple_GET_ITEM(made.get(), 0);
    PyObject* st = PyTuple_GET_ITEM(made.get(), 1);
    PyObject* list = PyTuple_GET_ITEM(made.get(), 2);
    Ref null_member = attr(PyTuple_GET_ITEM(made.get(), 3), "NULL_VALUE");
    ASSERT_TRUE(null_member) << take_error_text();

    const WellKnownType* w = wkt_of(value);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, Kind::Value);
    const char* names[6] = {"null_value_x",   "number_value_x", "string_value_x",
                            "bool_value_x",   "struct_value_x", "list_value_x"};
    // The names kept are the class's own field names, each ending in _x, not the standard's.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(str_equals(w->value_names[i].get(), names[i])) << names[i];
    expect_member_slot(w->slot_a, value, "kind");
    EXPECT_EQ(w->null_default.get(), null_member.get());
    // Handles point at the locally made classes rather than the standard's, and the local Struct's
    // handle points back at the local Value.
    EXPECT_EQ(handle_class(w->handle), st);
    EXPECT_EQ(handle_class(w->handle2), list);
    ASSERT_NE(wkt_of(st), nullptr);
    EXPECT_EQ(handle_class(wkt_of(st)->handle), value);
}

TEST_F(WktDetection, FileIsReadOnlyForTheStandardsPackage) {
    // Descriptors without any `file` attribute: names outside the package
    // prepare as plain messages, since `file` is never asked for.
    for (const char* name : {"t.Short", "a.long.package.name.Value", "google.protobuf"}) {
        // google.protobuf alone counts as outside the package: it prepares as plain with no error,
        // so file was never read.
        Ref cls = make("without_file", name);
        ASSERT_TRUE(cls) << name;
        EXPECT_EQ(wkt_of(cls.get()), nullptr) << name;
    }
    // In the package, detection needs the file, so the missing one is noticed.
    Ref cls = call_case("without_file", "google.protobuf.Anything");
    ASSERT_FALSE(cls);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
    EXPECT_NE(take_error_text(false).find("'file'"), std::string::npos);
}

}  // namespace
