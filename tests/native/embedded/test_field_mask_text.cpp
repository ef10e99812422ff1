// lower_camel_to_snake on non-ASCII text, where the Uppercase property and
// the full lower-case mappings come from the interpreter.
#include <gtest/gtest.h>

#include <string>

#include "python_env.h"
#include "wkt_registry/field_mask_text.h"

namespace {

TEST(FieldMaskUnicode, LowerCamelToSnake) {
    ASSERT_TRUE(qx_test::python_ready());
    const std::pair<const char*, const char*> cases[] = {
        {"\xc3\x80" "B", "_\xc3\xa0_b"},                    // ÀB: _à_b
        {"a\xc4\xb0", "a_i\xcc\x87"},                       // İ lowers to two characters
        {"\xe2\x92\xb6x", "_\xe2\x93\x90x"},                // Ⓐ is Uppercase without being a letter
        {"\xc7\x85", "\xc7\x85"},                           // ǅ is title case, not Uppercase
        {"\xc3\x9f\xe1\xba\x9e", "\xc3\x9f_\xc3\x9f"},      // ß stays, ẞ lowers to ß
        {"\xce\xa3.\xce\xa3", "_\xcf\x83._\xcf\x83"},       // Σ alone lowers to σ
        {"\xf0\x90\x90\x80z", "_\xf0\x90\x90\xa8z"},        // Deseret capital long I
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"\xed\xa0\x80X", "\xed\xa0\x80_x"},                // an encoded surrogate is copied
        {"\xff\xc3", "\xff\xc3"},                           // malformed bytes are copied
    };
    for (auto [in, out] : cases) {
        qx::RawString got;
        qx::Status st = qx::lower_camel_to_snake(in, got);
        ASSERT_TRUE(st.ok()) << in;
        EXPECT_EQ(std::string(got), out) << in;
    }
}

}  // namespace
