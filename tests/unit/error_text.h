#pragma once
// The message of the Transfer error that `f` throws, or "no error".

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace quarry::testing {

template <class F>
std::string transfer_message(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Transfer) << e.message();
        return e.message();
    }
    return "no error";
}

}  // namespace quarry::testing
