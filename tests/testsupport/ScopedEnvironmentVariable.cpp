/*
 * Remembers the variable's value, changes it, and lets the destructor put the remembered state
 * back through the same helper.
 */
#include "testsupport/ScopedEnvironmentVariable.h"

#include <cstdlib>

namespace murmly::testing {

namespace {
void assign(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
}  // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before assign(), since setenv can invalidate getenv's pointer; an unset variable leaves
  // previous_ empty and is unset again.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  assign(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { assign(name_, previous_); }

}  // namespace murmly::testing
