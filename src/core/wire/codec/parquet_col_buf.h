#pragma once

#include <cstdint>
#include <variant>

#include "core/common/plan.h"
#include "core/wire/codec/parquet_mapping.h"
#include "platform/default_init.h"

namespace quarry::wire {

// The decoded values of one column, for the batch of tuples being decoded
// (the column writers take each batch into the open row group), one variant
// per value representation. Only non-NULL values are held; the definition
// levels say where the NULLs are. The lists grow by a batch at a time and
// are then filled, so their growth leaves the new room unset.
struct ColBuf {
    template <class T>
    using List = platform::DefaultInitVector<T>;
    struct Int {
        List<int64_t> values;
    };
    struct Float32 {
        List<float> values;
    };
    struct Float64 {
        List<double> values;
    };
    struct Bool {
        List<uint8_t> values;
    };
    // Big-endian two's complement values of `width` bytes each (16, or the
    // fewest that the precision needs), end to end, and the scale the field
    // declares.
    struct Decimal {
        List<uint8_t> values;
        int32_t scale = 0;
        int32_t width = 16;
    };
    // Decimals of up to 9 and up to 18 digits stored as their unscaled
    // integers (DecimalStore::Narrowest).
    struct Decimal32 {
        List<int32_t> values;
        int32_t scale = 0;
    };
    struct Decimal64 {
        List<int64_t> values;
        int32_t scale = 0;
    };
    // Days since 1970-01-01; the decoder has already refused any that does
    // not fit the INT32 column.
    struct Date {
        List<int32_t> values;
    };
    struct Timestamp {
        List<int64_t> values;
    };
    struct Bytes {
        List<uint8_t> data;
        List<uint64_t> offsets{0};
    };
    std::variant<Int, Float32, Float64, Bool, Decimal, Decimal32, Decimal64, Date, Timestamp, Bytes> buf;

    [[nodiscard]] static ColBuf for_kind(const Delivered& kind, DecimalStore decimals);
    // Empties the values, keeping their capacity.
    void clear();
};

}  // namespace quarry::wire
