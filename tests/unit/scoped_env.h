#pragma once
// Sets (or, with nullptr, unsets) an environment variable for one scope and
// puts the old value back afterwards.

#include <cstdlib>
#include <optional>
#include <string>

namespace quarry::testing {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// QUARRY_RAW_COPY, the PostgreSQL source's choice of reading plane.
class RawCopyEnv : public ScopedEnv {
public:
    explicit RawCopyEnv(const char* value) : ScopedEnv("QUARRY_RAW_COPY", value) {}
};

}  // namespace quarry::testing
