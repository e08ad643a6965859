#include "core/common/pending.h"

#include <string>

#include "core/common/error.h"

namespace quarry::pending {

void source(std::string_view scheme) {
    throw Error::invalid_input("the " + std::string(scheme) + " source is not built yet");
}

void destination(std::string_view scheme) {
    throw Error::invalid_input("the " + std::string(scheme) + " destination is not built yet");
}

}  // namespace quarry::pending
