#pragma once

#include "serial/base/serialerror.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// The one form a core call answers in: a value, or the SerialError saying why
// not. `if (auto got = f())` tests for success; value() and error() read it.
// error() on a success is an empty error (kind None), so that a caller may
// keep the last outcome's error without testing first.
template <typename T> class [[nodiscard]] Outcome {
public:
    // From anything a T is made of (a QLatin1String for a QString, a derived
    // pointer for a base one), as a function returning T would take it.
    template <typename U = T>
    requires(std::is_convertible_v<U &&, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, SerialError> &&
             !std::is_same_v<std::remove_cvref_t<U>, Outcome>) Outcome(U &&value)
        : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Outcome(SerialError error) : v_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return v_.index() == 0; }

    T &value() & { return std::get<0>(v_); }
    const T &value() const & { return std::get<0>(v_); }
    T &&value() && { return std::get<0>(std::move(v_)); }

    const SerialError &error() const {
        return v_.index() == 1 ? std::get<1>(v_) : SerialError::none();
    }

private:
    std::variant<T, SerialError> v_;
};

template <> class [[nodiscard]] Outcome<void> {
public:
    Outcome() = default;
    Outcome(SerialError error) : error_(std::move(error)) {}

    explicit operator bool() const { return !error_; }
    const SerialError &error() const { return error_ ? *error_ : SerialError::none(); }

private:
    std::optional<SerialError> error_;
};
