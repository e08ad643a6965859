#include "core/common/state_row.h"

#include <gtest/gtest.h>

#include "core/common/error.h"

namespace quarry::naming {
namespace {

const std::string kRemedy(kClearStateRemedy);

// Runs f, expects an Error of `kind`, returns its message.
template <typename F>
std::string refusal(F&& f, ErrorKind kind) {
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), kind);
        return e.message();
    }
    ADD_FAILURE() << "no error";
    return {};
}

TEST(StateRow, CursorWatermark) {
    EXPECT_EQ(cursor_watermark("t", "id", std::nullopt), std::nullopt);
    const StateRow row{"updated_at", "append", std::string("2024-01-01")};
    EXPECT_EQ(cursor_watermark("t", "updated_at", row), "2024-01-01");
    EXPECT_EQ(cursor_watermark("t", "anything", StateRow{"", "merge", std::string("7")}), "7");
    EXPECT_EQ(cursor_watermark("t", "id", StateRow{"id", "merge", std::nullopt}), std::nullopt);
    EXPECT_EQ(refusal([&] { (void)cursor_watermark("orders", "id", row); }, ErrorKind::InvalidInput),
              "orders: the state row tracks cursor 'updated_at' but this run uses cursor 'id' — a "
              "watermark in one column's terms cannot resume another's. Re-run with "
              "cursor=\"updated_at\", or " +
                  kRemedy + " to restart from a full load.");
    // Cursors match byte for byte.
    (void)refusal([&] { (void)cursor_watermark("t", "Updated_At", row); }, ErrorKind::InvalidInput);
    const std::string cdc =
        "orders: this destination table is CDC-managed — its state watermark is an LSN, which a "
        "cursor-lane run (mode=\"append\" or \"merge\") cannot resume from. Keep using "
        "mode=\"log_based\", or " +
        kRemedy + " to hand it to the cursor lane (the next run then re-bootstraps).";
    for (const char* cursor : {"id", "_lsn"})
        EXPECT_EQ(refusal(
                      [&] {
                          (void)cursor_watermark("orders", cursor, StateRow{"_lsn", "log_based", std::string("1")});
                      },
                      ErrorKind::InvalidInput),
                  cdc);
}

TEST(StateRow, CdcWatermark) {
    EXPECT_EQ(cdc_watermark("t", std::nullopt), std::nullopt);
    auto lsn_row = [](std::optional<std::string> w) { return StateRow{"_lsn", "log_based", std::move(w)}; };
    EXPECT_EQ(cdc_watermark("t", lsn_row("123")), 123u);
    EXPECT_EQ(cdc_watermark("t", lsn_row("+123")), 123u);
    EXPECT_EQ(cdc_watermark("t", lsn_row("18446744073709551615")), UINT64_MAX);
    for (const char* bad : {"-1", "", "1e3", "18446744073709551616", "+", " 1", "0x10"})
        EXPECT_EQ(refusal([&] { (void)cdc_watermark("t", lsn_row(bad)); }, ErrorKind::Transfer),
                  std::string("log_based: bad LSN state '") + bad + "'");
    EXPECT_EQ(refusal([&] { (void)cdc_watermark("orders", lsn_row(std::nullopt)); }, ErrorKind::Transfer),
              "log_based: orders: state row has NULL watermark");
    auto managed = [&](const std::string& mode, const std::string& col) {
        return "log_based: orders is managed by mode='" + mode + "' — its state watermark tracks cursor '" + col +
               "', not an LSN, so a CDC drain cannot resume from it. Keep using that mode, or " + kRemedy +
               ", under every spelling of its name, to hand it to CDC, which then re-bootstraps "
               "with a full load.";
    };
    EXPECT_EQ(refusal(
                  [&] {
                      (void)cdc_watermark("orders", StateRow{"seq", "log_based", std::string("1")});
                  },
                  ErrorKind::InvalidInput),
              managed("log_based", "seq"));
    EXPECT_EQ(refusal(
                  [&] {
                      (void)cdc_watermark("orders", StateRow{"id", "merge", std::string("1")});
                  },
                  ErrorKind::InvalidInput),
              managed("merge", "id"));
}

TEST(StateRow, PgStateKeys) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(pg_state_keys("orders"), (P{"orders", "public.orders"}));
    EXPECT_EQ(pg_state_keys("sales.orders"), (P{"orders", "sales.orders"}));
    EXPECT_EQ(pg_state_keys("a.b.c"), (P{"b.c", "a.b.c"}));
    EXPECT_EQ(pg_state_keys(".x"), (P{"x", ".x"}));
}

}  // namespace
}  // namespace quarry::naming
