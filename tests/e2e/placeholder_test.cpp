/*
 * Passes once the test binary builds and runs, without checking any behaviour.
 */
#include <gtest/gtest.h>
TEST(Placeholder, E2eBinaryBuilds) { SUCCEED(); }
