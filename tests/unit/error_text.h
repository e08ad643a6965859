#pragma once
// What a test reads of the error that `f` throws: the error itself, its
// message (of a given kind), or its display form.

#include <gtest/gtest.h>

#include <string>

#include "core/common/error.h"

namespace quarry::testing {

template <class F>
std::string error_message(ErrorKind kind, F&& f) {
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), kind) << e.message();
        return e.message();
    }
    return "no error";
}

template <class F>
std::string transfer_message(F&& f) {
    return error_message(ErrorKind::Transfer, std::forward<F>(f));
}

template <class F>
std::string invalid_input_message(F&& f) {
    return error_message(ErrorKind::InvalidInput, std::forward<F>(f));
}

// The error that `f` throws; a failed expectation when it throws none.
template <class F>
[[nodiscard]] Error error_of(F&& f) {
    try {
        (void)f();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error was thrown";
    return Error::transfer("no error was thrown");
}

// The display form ("locked: …") of whatever error `f` throws, or "no error".
template <class F>
std::string error_display(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.display();
    }
    return "no error";
}

}  // namespace quarry::testing
