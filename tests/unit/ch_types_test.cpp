// The ClickHouse type vocabulary: the type each delivered type is written
// as, the form two types are compared in, and the zone a date-time names.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/common/ch_types.h"
#include "core/common/plan.h"

namespace quarry {
namespace {

using Tag = Delivered::Tag;

TEST(ChTypes, TypeOfEveryDeliveredType) {
    const struct {
        Delivered d;
        std::string want;
    } cases[] = {
        {Delivered::integer(1, true), "UInt8"},
        {Delivered::integer(1), "Int8"},
        {Delivered::integer(2), "Int16"},
        {Delivered::integer(2, true), "UInt16"},
        {Delivered::integer(4), "Int32"},
        {Delivered::integer(4, true), "UInt32"},
        {Delivered::integer(8), "Int64"},
        {Delivered::integer(8, true), "UInt64"},
        {Delivered::integer(3), "Int64"},
        {Delivered::of(Tag::Float32), "Float32"},
        {Delivered::of(Tag::Float64), "Float64"},
        {Delivered::decimal(12, 2), "Decimal(12, 2)"},
        {Delivered::decimal(76, 0), "Decimal(76, 0)"},
        {Delivered::decimal(0, 0), "Float64"},
        {Delivered::of(Tag::Bool), "UInt8"},
        {Delivered::of(Tag::Date), "Date32"},
        {Delivered::datetime(true), "DateTime64(6, 'UTC')"},
        {Delivered::datetime(false), "DateTime64(6)"},
        {Delivered::of(Tag::Uuid), "UUID"},
        {Delivered::of(Tag::Json), "String"},
        {Delivered::of(Tag::Text), "String"},
        {Delivered::of(Tag::Bytes), "String"},
    };
    for (const auto& c : cases) EXPECT_EQ(ch_type_of(c.d), c.want) << delivered_debug(c.d);
    // A column created for a boolean compares equal to an existing Bool column.
    EXPECT_EQ(ch_base_type(ch_type_of(Delivered::of(Tag::Bool))), ch_base_type("Bool"));
}

TEST(ChTypes, BaseType) {
    const struct {
        std::string type, want;
    } cases[] = {
        {"LowCardinality(Nullable(String))", "String"},
        {"Nullable(LowCardinality(String))", "String"},
        {"Nullable(DateTime64(6, 'UTC'))", "DateTime64(6)"},
        {"DateTime64(6)", "DateTime64(6)"},
        {"DateTime64( 3 ,'Europe/Berlin')", "DateTime64(3)"},
        {"DateTime('UTC')", "DateTime"},
        {"DateTime", "DateTime"},
        {"Bool", "UInt8"},
        {"Nullable(Bool)", "UInt8"},
        {"  Int32 ", "Int32"},
        {"", ""},
        {"DateTime64", "DateTime64"},
        {"DateTime64(6", "DateTime64(6"},
        {"Decimal(12, 2)", "Decimal(12, 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ch_base_type(c.type), c.want) << c.type;
}

TEST(ChTypes, ExplicitZone) {
    const struct {
        std::string type;
        std::optional<std::string> want;
    } cases[] = {
        {"DateTime64(6, 'UTC')", "UTC"},
        {"DateTime64(6, 'America/New_York')", "America/New_York"},
        {"Nullable(DateTime('Europe/Berlin'))", "Europe/Berlin"},
        {"LowCardinality(Nullable(DateTime64(3,  'Asia/Tokyo' )))", "Asia/Tokyo"},
        {"DateTime('')", ""},
        {"DateTime64(6)", std::nullopt},
        {"DateTime", std::nullopt},
        {"String", std::nullopt},
        {"DateTime64(6, 'UTC'", std::nullopt},
        {"DateTime64(6, UTC)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ch_explicit_tz(c.type), c.want) << c.type;
}

}  // namespace
}  // namespace quarry
