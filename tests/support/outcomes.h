#pragma once
// Tests that check a value or an error after the call read an outcome into
// variables of their own.
#include "serial/base/outcome.h"

namespace testport {

// The value into `value` when there is one; the error into *err either way.
template <typename T> bool into(const Outcome<T> &outcome, T &value, SerialError *err = nullptr) {
    if (outcome)
        value = outcome.value();
    if (err)
        *err = outcome.error();
    return bool(outcome);
}

inline bool noted(const Outcome<void> &outcome, SerialError *err) {
    if (err)
        *err = outcome.error();
    return bool(outcome);
}

} // namespace testport
