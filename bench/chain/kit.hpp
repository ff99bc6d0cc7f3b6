// The test kit that the tests share, in the bench's own words.
#pragma once

#include "testkit/process.hpp"

namespace chainbench {
using namespace hollowgate::testkit;  // NOLINT(google-build-using-namespace)
}  // namespace chainbench
