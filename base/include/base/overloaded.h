#pragma once

namespace base {

// One visitor out of several lambdas, for std::visit.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, the fuzz tree's).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace base
