/*
 * Checks the exact text an Error gives as display, what() and debug output, and what it keeps when
 * it is wrapped or copied. Each error is built through one of the named factories.
 */
#include "core/common/error.h"

#include <gtest/gtest.h>

namespace quarry {
namespace {

TEST(Error, DisplayFormsPerKind) {
    struct Case {
        Error err;
        std::string display;
        std::string debug;
    };
    // The last case passes explicit lengths because its text holds a NUL, where a plain literal
    // would end: 11 bytes of message, and 21 with the 10 of "transfer: ".
    const Case cases[] = {
        {Error::locked("t held"), "locked: t held", "Locked(\"t held\")"},
        {Error::connect("refused"), "connect: refused", "Connect(\"refused\")"},
        {Error::transfer(""), "transfer: ", "Transfer(\"\")"},
        {Error::invalid_input("say \"no\""), "invalid input: say \"no\"", "InvalidInput(\"say \\\"no\\\"\")"},
        {Error::cancelled("interrupted"), "cancelled: interrupted", "Cancelled(\"interrupted\")"},
        {Error::transfer(std::string("a\\b\tc\n\0d\x01\x7f'", 11)), std::string("transfer: a\\b\tc\n\0d\x01\x7f'", 21),
         "Transfer(\"a\\\\b\\tc\\n\\0d\\u{1}\\u{7f}'\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.display(), c.display);
        // Compares C strings, so in the case with a NUL this covers just the part before it.
        EXPECT_STREQ(c.err.what(), c.display.c_str());
        EXPECT_EQ(c.err.debug(), c.debug);
    }
}

TEST(Error, WrapKeepsKindAndPrefixesContext) {
    const Error e = Error::connect("timed out").wrap("state write");
    EXPECT_EQ(e.kind(), ErrorKind::Connect);
    EXPECT_EQ(e.message(), "state write: timed out");
    EXPECT_EQ(e.display(), "connect: state write: timed out");
}

TEST(Error, AFreshLoadRemedyRidesAlongWithTheErrorAndItsContext) {
    EXPECT_FALSE(Error::transfer("x").asks_reload());
    const Error e = Error::transfer("t: column changed").asking_reload();
    EXPECT_TRUE(e.asks_reload());
    EXPECT_EQ(e.display(), "transfer: t: column changed");
    const Error copied = e;  // as a latch or a window's result hands it on
    EXPECT_TRUE(copied.wrap("log_based").asks_reload());
    // The flag comes from asking_reload(); wrap() passes it on but does not set it.
    EXPECT_FALSE(Error::transfer("y").wrap("log_based").asks_reload());
}

}  // namespace
}  // namespace quarry
