// The field records and the FieldTable built for classes made in Python: the form of
// the FieldTable, the per-field records the parser and the encoder read, and
// the precomputed tags.
#include <gtest/gtest.h>

#include <initializer_list>

#include "descriptor/marshaler.h"
#include "python_env.h"

namespace {

using qx::Field;
using qx::FieldKind;
using qx::MessageMarshaler;
using qx::Ref;

// Builds classes through the Python module table_cases and returns the marshaler each one carries.
// cls_ keeps the latest class referenced, and with it its _ext_marshaler object, after make drops
// its own Ref. The next make replaces it.
class Tables : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qx_test::python_ready()); }

    // The marshaler of a class made by table_cases.<func>(*numbers).
    MessageMarshaler* make(const char* func, std::initializer_list<long> numbers = {}) {
        // A failing import or lookup leaves an empty Ref, and each later step then empties too.
        // The error therefore surfaces at the check on cls_, reported with its Python text.
        Ref mod = Ref::steal(PyImport_ImportModule("table_cases"));
        Ref fn = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), func)) : Ref();
        Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(numbers.size())));
        Py_ssize_t i = 0;
        // make("numbered", {1, 2, 3}) calls numbered(1, 2, 3), and PyTuple_SET_ITEM takes over the
        // reference returned by PyLong_FromLong.
        for (long n : numbers) PyTuple_SET_ITEM(args.get(), i++, PyLong_FromLong(n));
        cls_ = fn ? Ref::steal(PyObject_Call(fn.get(), args.get(), nullptr)) : Ref();
        if (!cls_) {
            ADD_FAILURE() << func << ": " << qx_test::take_error_text();
            return nullptr;
        }
        Ref m = qx_test::attr(cls_.get(), "_ext_marshaler");
        qx::Result<MessageMarshaler*> r = qx::as_message_marshaler(m.get());
        if (!r.ok()) {
            std::move(r).error().raise();
            ADD_FAILURE() << qx_test::take_error_text();
            return nullptr;
        }
        return r.value();
    }

    // Scans the records directly, apart from the table's lookup. A missing number records a
    // failure and falls back to the first record so the caller can go on.
    static const Field& entry(const MessageMarshaler* m, std::uint32_t number) {
        for (const Field& f : m->fields)
            if (f.number == number) return f;
        ADD_FAILURE() << "no field " << number;
        return m->fields.front();
    }

    Ref cls_;
};

TEST_F(Tables, FieldTableForms) {
    struct Case { std::initializer_list<long> numbers; bool dense; std::uint32_t slots; };
    // Dense tables hold one slot per number from 0 to the largest, so {1, 2, 3} gives 4 and {16}
    // gives 17. {17} alone and {1, 100} are sparse. With 22 as the largest number, nineteen fields
    // stay dense but eighteen do not.
    const Case cases[] = {
        {{}, true, 1},
        {{1, 2, 3}, true, 4},
        {{16}, true, 17},
        {{17}, false, 0},
        {{1, 100}, false, 0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 22}, true, 23},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 22}, false, 0},
    };
    for (const Case& c : cases) {
        MessageMarshaler* m = make("numbered", c.numbers);
        ASSERT_NE(m, nullptr);
        const qx::FieldTable& t = m->table;
        EXPECT_EQ(t.is_dense(), c.dense) << c.numbers.size() << " fields";
        if (c.dense) {
            EXPECT_EQ(t.slot_count(), c.slots);
        }
        for (long n : c.numbers) {
            const Field* e = t.lookup(static_cast<std::uint32_t>(n));
            ASSERT_NE(e, nullptr) << n;
            EXPECT_EQ(e->number, static_cast<std::uint32_t>(n));
        }
        // 0, 23 (one past the last slot of the 23-slot case) and the largest 32-bit number must
        // miss in every form.
        EXPECT_EQ(t.lookup(0), nullptr);
        EXPECT_EQ(t.lookup(23), nullptr);
        EXPECT_EQ(t.lookup(4294967295u), nullptr);
    }
    MessageMarshaler* empty = make("numbered");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->largest_number, 0u);
    EXPECT_TRUE(empty->fields.empty());
}

TEST_F(Tables, MapParts) {
    MessageMarshaler* m = make("maps");
    ASSERT_NE(m, nullptr);
    const Field* by_name = m->table.lookup(1);
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(by_name->kind, FieldKind::Map);
    EXPECT_EQ(by_name->key, qx::ScalarType::String);
    EXPECT_EQ(by_name->expected_wire, 2);
    EXPECT_EQ(by_name->map_value->number, 2u);
    EXPECT_EQ(by_name->map_value->expected_wire, 2);
    EXPECT_EQ(by_name->value_default.get(), Py_None);
    EXPECT_TRUE(qx_test::str_equals(by_name->key_default.get(), ""));
    const Field& e1 = entry(m, 1);
    // Field 1's entry tags: key 1, length-delimited, is (1 << 3) | 2 = 10, value 2 is (2 << 3) | 2
    // = 18, and the value's end tag is (2 << 3) | 4 = 20.
    EXPECT_EQ(e1.key_tag, 10u);
    EXPECT_EQ(e1.value_tag, 18u);
    EXPECT_EQ(e1.tag, (1u << 3) | 2);
    EXPECT_FALSE(e1.elem.delimited);
    EXPECT_EQ(e1.map_value->end_tag, 20u);

    const Field* colors = m->table.lookup(2);
    ASSERT_NE(colors, nullptr);
    // Here the key is a varint and the value an enum: (1 << 3) | 0 = 8 and (2 << 3) | 0 = 16. The
    // value default is the enum table's own default member, compared by identity.
    EXPECT_EQ(entry(m, 2).key_tag, 8u);
    EXPECT_EQ(entry(m, 2).value_tag, 16u);
    EXPECT_EQ(colors->value_default.get(), colors->elem.enum_table->default_member.get());
    EXPECT_EQ(colors->map_value->expected_wire, 0);

    const Field* weights = m->table.lookup(3);
    ASSERT_NE(weights, nullptr);
    EXPECT_EQ(entry(m, 3).key_tag, 8u);
    // A double value uses wire type 1, so its tag is (2 << 3) | 1 = 17.
    EXPECT_EQ(entry(m, 3).value_tag, 17u);
    EXPECT_EQ(weights->key_default.get(), Py_False);
    EXPECT_EQ(PyFloat_AsDouble(weights->value_default.get()), 0.0);
}

TEST_F(Tables, ListsGroupsOneofsAndPresence) {
    MessageMarshaler* m = make("shapes");
    ASSERT_NE(m, nullptr);
    const qx::FieldTable& t = m->table;

    const Field* packed = t.lookup(4);
    // Packed field 4 expects wire type 2, tag 34, though its elements are varints. Unpacked field
    // 5 expects the elements' own type, tag 40.
    EXPECT_EQ(packed->expected_wire, 2);
    EXPECT_EQ(packed->element_wire, 0);
    EXPECT_TRUE(packed->packable);
    EXPECT_EQ(entry(m, 4).tag, (4u << 3) | 2);
    EXPECT_TRUE(entry(m, 4).packed);

    const Field* unpacked = t.lookup(5);
    EXPECT_EQ(unpacked->expected_wire, 0);
    EXPECT_EQ(unpacked->element_wire, 0);
    EXPECT_TRUE(unpacked->packable);
    EXPECT_EQ(entry(m, 5).tag, 5u << 3);

    const Field* names = t.lookup(6);
    EXPECT_FALSE(names->packable);
    EXPECT_EQ(names->element_wire, 2);

    const Field* group = t.lookup(7);
    // A group opens with tag (7 << 3) | 3 = 59 and closes with (7 << 3) | 4 = 60.
    EXPECT_EQ(group->expected_wire, 3);
    EXPECT_EQ(entry(m, 7).tag, (7u << 3) | 3);
    EXPECT_TRUE(entry(m, 7).elem.delimited);
    EXPECT_EQ(entry(m, 7).end_tag, (7u << 3) | 4);
    EXPECT_TRUE(group->marks_presence);

    const Field* member = t.lookup(8);
    // A oneof member marks no presence itself but carries the group's slot and name. List field 4
    // carries no slot.
    EXPECT_FALSE(member->marks_presence);
    EXPECT_FALSE(member->group_slot.is_none());
    EXPECT_FALSE(entry(m, 8).group_slot.is_none());
    EXPECT_TRUE(entry(m, 4).group_slot.is_none());
    EXPECT_TRUE(qx_test::str_equals(member->group_name.get(), "choice"));

    EXPECT_TRUE(t.lookup(9)->marks_presence);
    EXPECT_FALSE(t.lookup(10)->marks_presence);

    const Field* groups = t.lookup(11);
    EXPECT_EQ(groups->element_wire, 3);
    EXPECT_FALSE(groups->packable);
    EXPECT_EQ(entry(m, 11).tag, (11u << 3) | 3);

    // A list marked packed expects wire type 2 whatever its element.
    EXPECT_EQ(t.lookup(12)->expected_wire, 2);
    EXPECT_EQ(m->group_slots.size(), 1u);
}

TEST_F(Tables, LastDeclaredFieldWithANumberWins) {
    MessageMarshaler* m = make("duplicates");
    ASSERT_NE(m, nullptr);
    const Field* e = m->table.lookup(1);
    ASSERT_NE(e, nullptr);
    // Both records stay in fields; only the table resolves number 1 to the one named b.
    EXPECT_EQ(e->local_name_text, "b");
    EXPECT_EQ(m->fields.size(), 2u);
}

}  // namespace
