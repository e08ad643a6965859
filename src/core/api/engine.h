#pragma once
// The engine's entry points: what the host binding (and, for nested loads,
// the change-capture bootstrap) calls.
//
// They refuse the combinations of mode and `slots` that no path runs, before
// anything connects; choose the path (the single-table dispatcher, the
// multi-table dispatcher, the change capture); and wrap the runs the host
// starts in progress reporting. Every error of the paths travels up
// unchanged. Each call blocks its thread until the run ends; cancelling
// `cancel` stops the run (its lanes joined, what it staged discarded) and it
// throws Cancelled.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/naming.h"
#include "core/common/options.h"
#include "platform/cancel.h"

namespace quarry {

// One table.
[[nodiscard]] TransferReport transfer(std::string_view src, std::string_view dst, std::string_view table,
                                      const TransferOptions& opts,
                                      const platform::CancelToken& cancel = platform::CancelToken());

// An explicit list of tables, all in the options' mode.
[[nodiscard]] MultiReport transfer_many(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                                        const TransferOptions& opts,
                                        const platform::CancelToken& cancel = platform::CancelToken());

// Tables each with its own mode: one group per mode, in the order replace,
// append, merge, log_based; the first failing group ends the call.
[[nodiscard]] MultiReport transfer_tables(std::string_view src, std::string_view dst,
                                          std::span<const std::pair<std::string, Mode>> specs,
                                          const TransferOptions& opts,
                                          const platform::CancelToken& cancel = platform::CancelToken());

// Every table of a schema (the source's default schema when none is given).
[[nodiscard]] MultiReport transfer_schema(std::string_view src, std::string_view dst,
                                          std::optional<std::string_view> schema, const TransferOptions& opts,
                                          const platform::CancelToken& cancel = platform::CancelToken());

}  // namespace quarry
