// PresenceSet: both forms, their limits, unions (with itself, across forms)
// and crossing unions from two threads.
#include <gtest/gtest.h>

#include <thread>

#include "bitset/presence.h"

namespace {

using qx::PresenceSet;
using Form = PresenceSet::Form;

// Copies whatever numbers() returns into a vector, keeping its order, so tests can compare it with
// an expected list.
std::vector<std::uint32_t> numbers(PresenceSet& s) {
    auto v = s.numbers();
    return std::vector<std::uint32_t>(v.begin(), v.end());
}

// Set in scrambled order, the numbers come back ascending. 320 and the largest uint32 were never
// set and read as absent.
TEST(PresenceSet, InlineEnumeratesAscendingAndIgnoresLargeNumbers) {
    PresenceSet s(Form::Inline);
    for (std::uint32_t n : {319u, 64u, 0u, 63u}) s.set(n, true);
    EXPECT_EQ(numbers(s), (std::vector<std::uint32_t>{0, 63, 64, 319}));
    EXPECT_FALSE(s.get(320));
    EXPECT_FALSE(s.get(4294967295u));
    EXPECT_TRUE(s.get(319));
    s.set(63, false);
    s.set(63, false);  // clearing an absent number changes nothing
    s.set(0, true);    // setting a present one changes nothing
    EXPECT_EQ(numbers(s), (std::vector<std::uint32_t>{0, 64, 319}));
    // Clearing a number beyond the inline range changes nothing and does not switch the form.
    s.set(1000, false);
    EXPECT_EQ(s.form(), Form::Inline);
}

// Numbers past 319 set on an inline set are held apart from the 320 bits. get finds them,
// get_inline does not, and the form stays Inline.
TEST(PresenceSet, InlineSetKeepsNumbersBeyondItsRange) {
    PresenceSet s(Form::Inline);
    s.set(5, true);
    s.set(100000, true);
    s.set(320, true);
    EXPECT_EQ(s.form(), Form::Inline);
    EXPECT_TRUE(s.get(5));
    EXPECT_TRUE(s.get(100000));
    EXPECT_FALSE(s.get_inline(100000));  // the lock-free test sees the 320 bits alone
    EXPECT_EQ(numbers(s).front(), 5u);
    s.set(100000, false);
    EXPECT_FALSE(s.get(100000));
    EXPECT_TRUE(s.get(320));
}

// Both threads change bits of the same word. If an update rewrote the word from a stale copy, one
// thread's final set would be lost and the result would miss 1 or 2.
TEST(PresenceSet, ConcurrentChangesOfOneWordLoseNothing) {
    PresenceSet s(Form::Inline);
    std::thread t1([&] { for (int i = 0; i < 100000; ++i) { s.set(1, true); s.set(1, false); } s.set(1, true); });
    std::thread t2([&] { for (int i = 0; i < 100000; ++i) { s.set(2, true); s.set(2, false); } s.set(2, true); });
    t1.join();
    t2.join();
    EXPECT_EQ(numbers(s), (std::vector<std::uint32_t>{1, 2}));
}

// The unshared calls are used here with no other thread touching dst.
TEST(PresenceSet, UnsharedChangesAndUnion) {
    PresenceSet src(Form::Inline), dst(Form::Inline);
    src.set(3, true);
    src.set(400, true);
    dst.set_unshared(7);
    dst.union_into_unshared(src);
    EXPECT_EQ(numbers(dst), (std::vector<std::uint32_t>{3, 7, 400}));
}

// The test sorts the hashed form's numbers before comparing, so it does not depend on their order.
TEST(PresenceSet, HashedHoldsTheWholeRange) {
    PresenceSet s(Form::Hashed);
    for (std::uint32_t n : {0u, 1u, 320u, 536870911u, 4294967295u}) s.set(n, true);
    EXPECT_TRUE(s.get(4294967295u));
    EXPECT_TRUE(s.get(320));
    EXPECT_FALSE(s.get(2));
    s.set(320, false);
    EXPECT_FALSE(s.get(320));
    auto v = numbers(s);
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<std::uint32_t>{0, 1, 536870911u, 4294967295u}));
    // Many insertions and removals keep the table consistent.
    for (std::uint32_t n = 1000; n < 3000; ++n) s.set(n, true);
    // After inserting 2000 numbers, removing every even one must leave each odd one findable and
    // each even one gone.
    for (std::uint32_t n = 1000; n < 3000; n += 2) s.set(n, false);
    for (std::uint32_t n = 1000; n < 3000; ++n) ASSERT_EQ(s.get(n), n % 2 == 1) << n;
}

TEST(PresenceSet, UnionsOfLikeForms) {
    PresenceSet a(Form::Inline), b(Form::Inline);
    a.set(1, true);
    b.set(2, true);
    b.set(300, true);
    // union_from adds b's numbers to a and leaves b as it was.
    a.union_from(b);
    EXPECT_EQ(numbers(a), (std::vector<std::uint32_t>{1, 2, 300}));
    EXPECT_EQ(numbers(b), (std::vector<std::uint32_t>{2, 300}));

    PresenceSet c(Form::Hashed), d(Form::Hashed);
    c.set(7, true);
    d.set(70000, true);
    c.union_from(d);
    EXPECT_TRUE(c.get(7));
    EXPECT_TRUE(c.get(70000));
    EXPECT_FALSE(d.get(7));
}

TEST(PresenceSet, UnionAcrossForms) {
    PresenceSet inl(Form::Inline), hashed(Form::Hashed);
    inl.set(3, true);
    hashed.set(4, true);
    // Unions work in both directions between an inline and a hashed set.
    inl.union_from(hashed);
    EXPECT_TRUE(inl.get(3));
    EXPECT_TRUE(inl.get(4));
    hashed.union_from(inl);
    EXPECT_TRUE(hashed.get(3));
}

TEST(PresenceSet, UnionWithItselfDoesNotWaitOnItsOwnLock) {
    PresenceSet a(Form::Inline);
    a.set(9, true);
    // A set unioned with itself must not block on its own lock, and its contents must stay the
    // same.
    a.union_from(a);
    EXPECT_EQ(numbers(a), (std::vector<std::uint32_t>{9}));
    PresenceSet h(Form::Hashed);
    h.set(9, true);
    h.union_from(h);
    EXPECT_TRUE(h.get(9));
}

TEST(PresenceSet, CrossingUnionsFromTwoThreadsFinish) {
    PresenceSet a(Form::Inline), b(Form::Inline);
    a.set(1, true);
    b.set(2, true);
    // Each thread unions one set into the other, so the two calls cross. The test finishes only if
    // that crossing cannot deadlock.
    std::thread t1([&] { for (int i = 0; i < 200000; ++i) a.union_from(b); });
    std::thread t2([&] { for (int i = 0; i < 200000; ++i) b.union_from(a); });
    t1.join();
    t2.join();
    EXPECT_TRUE(a.get(2));
    EXPECT_TRUE(b.get(1));
}

}  // namespace
