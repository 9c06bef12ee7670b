#pragma once

// Test helper: the core's function table with functions of the test's own in place, restored
// when the helper goes. Function pointers cannot capture, so the fakes reach the test through
// FakeCore::Current().
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "commands/core_functions.h"

namespace desktop::testing {

class FakeCore {
 public:
  // Starts from the real functions; the test replaces those it wants to see.
  FakeCore() : previous_(Core() ? *Core() : CoreFunctions{}) {}
  ~FakeCore() { ReplaceCoreFunctions(previous_); }
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  void Install(CoreFunctions functions) { ReplaceCoreFunctions(std::move(functions)); }

 private:
  CoreFunctions previous_;
};

}  // namespace desktop::testing
