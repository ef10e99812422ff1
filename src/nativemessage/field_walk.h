// The one walk over the fields of a message that are written, shared by the
// binary encoder (last field first) and the JSON writer (first field first).
//
// It checks the oneof groups, reads each field's attribute, decides with the
// presence rule (field_access.h) whether the field is written and with which
// value (a oneof member's from the Oneof its group holds), and hands that
// value to the caller's step:
//
//   Status step.begin()
//       once, after the oneof check and before the first field;
//   bool step.quick(const Field&, PyObject* value)
//       inside the message's critical section, `value` borrowed: writes what
//       needs no call into the interpreter, no new object and no lock, and
//       returns true; returns false to have the walk take a reference;
//   Status step.write(const Field&, PyObject* value)
//       outside any critical section, the walk holding a reference to `value`
//       for the duration (so a step may run Python code, resolve a handle or
//       recurse: nothing it reads can be freed under it).
//
// The run of fields settled inside one critical section is left only for a
// field that needs write() or the full form of the rule. Under the GIL the
// sections cost nothing and the same loop reads the slots borrowed: no
// Python code runs between a read and its quick step.
#pragma once

#include "nativemessage/field_access.h"
#include "nativemessage/native_message.h"

namespace qx {

// The oneof check settled at once: every group attribute holds None or a
// Oneof naming one of that group's own members (what the codecs store);
// anything else takes the full check, which reads the groups one by one.
inline bool oneof_groups_fine(const MessageMarshaler& m, PyObject* message) noexcept {
    bool fine = true;
    Py_BEGIN_CRITICAL_SECTION(message);
    for (std::size_t g = 0; g < m.group_slots.size(); ++g) {
        const StorageSlot& s = m.group_slots[g];
        if (s.kind() != StorageSlot::Kind::Offset) {
            fine = false;
            break;
        }
        PyObject* v = *slot_place(message, s.byte_offset());
        if (v == Py_None) continue;
        if (v == nullptr || !is_oneof(v) || !known_member_name(m, g, reinterpret_cast<OneofObject*>(v)->field)) {
            fine = false;
            break;
        }
    }
    Py_END_CRITICAL_SECTION();
    return fine;
}

// The positions of the fields a walk visits, in walk order: every one, or
// those of a mask (see MessageMarshaler::WalkPlan).
template <bool kBackward>
class EveryField {
public:
    explicit EveryField(std::size_t count) noexcept : count_(count) {}
    void plan(const MessageMarshaler&, PyObject*, const PresenceSet&) noexcept {}
    bool next(std::size_t& i) noexcept {
        if (done_ == count_) return false;
        i = kBackward ? count_ - 1 - done_ : done_;
        ++done_;
        return true;
    }

private:
    std::size_t count_;
    std::size_t done_ = 0;
};

template <bool kBackward>
class PlannedFields {
public:
    // Inside the walk's first critical section: the set's bits and the
    // places read here are the ones the walk then decides on. When a place
    // is empty, every field is visited.
    void plan(const MessageMarshaler& m, PyObject* message, const PresenceSet& presence) noexcept {
        if (planned_) return;
        planned_ = true;
        const MessageMarshaler::WalkPlan& plan = m.walk_plan;
        bool empty_place = false;
        for (std::int32_t off : plan.explicit_offsets) empty_place |= *slot_place(message, off) == nullptr;
        if (empty_place) {
            std::size_t count = m.fields.size();
            visit_ = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
            return;
        }
        std::uint64_t visit = plan.always;
        const std::uint8_t* position_of = plan.position_of.data();
        const std::size_t numbers = plan.position_of.size();
        for (std::uint32_t w = 0; w < plan.words; ++w) {
            for (std::uint64_t bits = presence.word_inline(w); bits != 0; bits &= bits - 1) {
                std::size_t n = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
                if (n >= numbers) break;
                std::uint8_t pos = position_of[n];
                if (pos != 0xFF) visit |= std::uint64_t{1} << pos;
            }
        }
        visit_ = visit;
    }
    bool next(std::size_t& i) noexcept {
        if (visit_ == 0) return false;
        if constexpr (kBackward) {
            i = 63 - static_cast<std::size_t>(__builtin_clzll(visit_));
            visit_ &= ~(std::uint64_t{1} << i);
        } else {
            i = static_cast<std::size_t>(__builtin_ctzll(visit_));
            visit_ &= visit_ - 1;
        }
        return true;
    }

private:
    std::uint64_t visit_ = 0;
    bool planned_ = false;
};

template <class Cursor, class Step>
Status walk_positions(const MessageMarshaler& m, PyObject* message, bool always_emit, Step& step,
                      Cursor cursor) noexcept {
    // An inline presence set is read without a lock, inside the critical
    // sections too; the hashed form's lock may make the thread wait, so
    // there the explicit fields take the full form of the rule.
    const PresenceSet& presence = native(message)->presence;
    const bool bits = presence.is_inline();
    auto present = [&](std::uint32_t n) noexcept { return presence.get_inline(n); };
    const Field* const fields = m.fields.data();
    for (;;) {
        const Field* f = nullptr;
        PyObject* held = nullptr;
        bool finished = false;
        Py_BEGIN_CRITICAL_SECTION(message);
        cursor.plan(m, message, presence);
        for (;;) {
            std::size_t i;
            if (!cursor.next(i)) {
                finished = true;
                break;
            }
            f = &fields[i];
            if (f->walk_offset < 0) break;
            PyObject* v = *slot_place(message, f->walk_offset);
            if (v == nullptr) break;  // never assigned: the full form raises
            Verdict verdict;
            if (f->rule == WriteRule::OneofMember) {
                verdict = quick_member(*f, v, v);
            } else if (!bits && f->rule == WriteRule::ExplicitValue) {
                verdict = Verdict::Ask;
            } else {
                verdict = written<true>(*f, v, present, always_emit, nullptr);
            }
            if (verdict == Verdict::Skip) continue;
            if (verdict != Verdict::Write) break;
            if (step.quick(*f, v)) continue;
            held = Py_NewRef(v);
            break;
        }
        Py_END_CRITICAL_SECTION();
        if (finished) break;
        if (held != nullptr) {
            Ref value = Ref::steal(held);
            QX_TRY(step.write(*f, held));
        } else {
            QX_TRY_ASSIGN(Ref value, present_value(message, *f, always_emit));
            if (value) QX_TRY(step.write(*f, value.get()));
        }
    }
    return ok();
}

template <bool kBackward, class Step>
Status walk_fields(const MessageMarshaler& m, PyObject* message, bool always_emit, Step& step) noexcept {
    if (!m.group_slots.empty() && !oneof_groups_fine(m, message)) QX_TRY(check_oneofs(m, message));
    QX_TRY(step.begin());
    if (m.walk_plan.usable && native(message)->presence.is_inline()) {
        return walk_positions(m, message, always_emit, step, PlannedFields<kBackward>());
    }
    return walk_positions(m, message, always_emit, step, EveryField<kBackward>(m.fields.size()));
}

}  // namespace qx
