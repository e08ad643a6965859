#pragma once
// A visitor made of lambdas, one per alternative of a variant.

namespace quarry {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quarry
