#pragma once
// Internal faults: broken invariants that no input can reach.
//
// A panic is thrown as `Panic` (not as quarry::Error), so that it is never
// mistaken for an ordinary failure. Inside a worker's body the pipe's guard
// turns it into that worker's "worker panicked: {}" failure.

#include <stdexcept>

namespace quarry {

class Panic : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] inline void panic(const char* text) { throw Panic(text); }

}  // namespace quarry
