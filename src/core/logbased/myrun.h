#pragma once
// A MySQL group before its lease: the control pool to the source, the
// members resolved against the source catalog, the check that their stored
// binlog positions come from the server the URL reaches now, and the file
// prefix rule of the binlog follow loop.

#include <string>
#include <string_view>

#include "platform/cancel_check.h"

namespace quarry::platform {
class MyPool;
}

namespace quarry::logbased::myrun {

// The group's pool of at most 2 connections for its control statements, under
// the ssl-mode rule of every MySQL connection of the engine.
[[nodiscard]] platform::MyPool control_pool(std::string_view source_url, const platform::CancelCheck& cancelled = {});

// The URL's database: its path without the leading and trailing "/".
[[nodiscard]] std::string default_database(std::string_view source_url);

// The binlog file name before its last "."; "binlog" when it has none.
[[nodiscard]] std::string prefix_of(std::string_view file);

}  // namespace quarry::logbased::myrun
