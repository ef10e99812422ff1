// The FieldTable (its form rule and its lookups, over field records made here
// without an interpreter) and the precomputed tags.
#include <gtest/gtest.h>

#include "descriptor/kinds.h"
#include "descriptor/tables.h"

#include <initializer_list>

namespace {

using qx::FieldTable;

// The expected results compare five times the field count with four times the slots 0..largest, so
// a table is dense at 80% fill or more, as with 80 of 100. The first three cases are dense below
// that, with largest up to 16.
TEST(FieldTableForm, Rule) {
    struct Case { std::size_t n; std::uint32_t largest; bool dense; };
    const Case cases[] = {
        {0, 0, true},     // no fields: one empty slot
        {3, 3, true},     // 1, 2, 3
        {1, 16, true},    // a single field numbered 16
        {1, 17, false},   // 5 < 72
        {2, 100, false},  // 1 and 100: 10 < 404
        {19, 22, true},   // 1..18 and 22: 95 >= 92
        {18, 22, false},  // 1..17 and 22: 90 < 92
        {4, 4, true},
        {80, 99, true},   // exactly 80 of 100 slots
        {79, 99, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FieldTable::choose_dense(c.n, c.largest), c.dense) << c.n << " fields, largest " << c.largest;
    }
}

// Field records with only their numbers set, as the table sees them.
qx::Vec<qx::Field> fields_numbered(std::initializer_list<std::uint32_t> numbers) {
    // Only number is set on each record, in the given order.
    qx::Vec<qx::Field> out;
    out.reserve(numbers.size());
    for (std::uint32_t n : numbers) {
        qx::Field f;
        f.number = n;
        out.push_back(std::move(f));
    }
    return out;
}

TEST(FieldTableLookup, DenseAndHashed) {
    struct Case { std::initializer_list<std::uint32_t> numbers; bool dense; std::uint32_t slots; };
    const Case cases[] = {
        {{}, true, 1},
        {{1, 2, 3}, true, 4},
        {{16}, true, 17},
        {{17}, false, 0},
        {{1, 100}, false, 0},
        {{1, 536870911}, false, 0},
    };
    for (const Case& c : cases) {
        qx::Vec<qx::Field> fields = fields_numbered(c.numbers);
        FieldTable t;
        // The table is built after fields is complete. lookup returns addresses inside that
        // vector, so the records must stay where they are while t is used.
        qx::build_field_table(t, fields);
        EXPECT_EQ(t.is_dense(), c.dense);
        if (c.dense) {
            // A dense table has one slot per number from 0 to the largest, so {1, 2, 3} needs 4
            // slots and no fields needs 1.
            EXPECT_EQ(t.slot_count(), c.slots);
        }
        for (const qx::Field& f : fields) EXPECT_EQ(t.lookup(f.number), &f) << f.number;
        // Probes numbers around the declared ones, skipping any that a case declares.
        for (std::uint32_t absent : {0u, 4u, 18u, 99u, 101u, 4294967295u}) {
            bool declared = false;
            for (std::uint32_t n : c.numbers) declared |= n == absent;
            if (!declared) {
                EXPECT_EQ(t.lookup(absent), nullptr) << absent;
            }
        }
    }
}

TEST(FieldTableLookup, LastDeclaredWins) {
    for (auto numbers : {std::initializer_list<std::uint32_t>{1, 2, 1}, {200, 7, 200}}) {
        qx::Vec<qx::Field> fields = fields_numbered(numbers);
        FieldTable t;
        qx::build_field_table(t, fields);
        // With a duplicate number the later record wins: fields[2], not fields[0]. This holds both
        // for the dense {1, 2, 1} and the hashed {200, 7, 200}.
        EXPECT_EQ(t.lookup(fields[0].number), &fields[2]);
        EXPECT_EQ(t.lookup(fields[1].number), &fields[1]);
    }
}

TEST(Tags, Precomputed) {
    using namespace qx;
    // A tag is the field number shifted left three bits with the wire type below it: 1<<3 | 0 = 8,
    // and 4<<3 | 2 = 0x22.
    EXPECT_EQ(make_tag(1, kWireVarint), 8u);
    EXPECT_EQ(make_tag(4, kWireLen), 0x22u);
    EXPECT_EQ(make_tag(2, kWireEndGroup), 20u);
    // The largest field number fills all 32 bits once shifted: (2^29 - 1) << 3 is 0xFFFFFFF8, and
    // fixed32's 5 makes it 0xFFFFFFFD.
    EXPECT_EQ(make_tag(536870911u, kWireFixed32), 0xFFFFFFFDu);
    // Map parts: key 1, value 2, with the wire type of their scalar.
    EXPECT_EQ(make_tag(1, scalar_wire_type(ScalarType::Double)), 9u);
    EXPECT_EQ(make_tag(1, scalar_wire_type(ScalarType::SFixed32)), 13u);
    EXPECT_EQ(make_tag(1, scalar_wire_type(ScalarType::String)), 10u);
    EXPECT_EQ(make_tag(1, scalar_wire_type(ScalarType::Bool)), 8u);
    EXPECT_EQ(make_tag(2, scalar_wire_type(ScalarType::Fixed64)), 17u);
    EXPECT_EQ(make_tag(2, scalar_wire_type(ScalarType::Float)), 21u);
    EXPECT_EQ(make_tag(2, scalar_wire_type(ScalarType::Bytes)), 18u);
    EXPECT_EQ(make_tag(2, scalar_wire_type(ScalarType::SInt64)), 16u);
}

TEST(ScalarTypes, NumbersAndPackability) {
    using namespace qx;
    for (int n = -1; n <= 20; ++n) {
        // Valid numbers are 1 to 9, 12, 13 and 15 to 18. 10, 11, 14, zero, negatives and 19 upward
        // are rejected.
        bool expected = (n >= 1 && n <= 9) || n == 12 || n == 13 || (n >= 15 && n <= 18);
        EXPECT_EQ(is_scalar_type_number(n), expected) << n;
    }
    // String and bytes use the length wire type (tags 10 and 18 above) and are not packable; bool,
    // a varint, is.
    EXPECT_FALSE(scalar_packable(ScalarType::String));
    EXPECT_FALSE(scalar_packable(ScalarType::Bytes));
    EXPECT_TRUE(scalar_packable(ScalarType::Bool));
}

}  // namespace
