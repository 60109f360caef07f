// The tools' tests drive the controller stand-in and the built programs with
// the helpers of the end-to-end tests, built into this test program from
// their one source.
#include "tests/e2e/e2e_fixture.cpp"  // NOLINT(bugprone-suspicious-include)
