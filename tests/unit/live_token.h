#pragma once
// A cancel token that no test cancels, for the calls that take one.

#include "platform/cancel.h"

namespace quarry::testing {

inline const platform::CancelToken kLive;

}  // namespace quarry::testing
