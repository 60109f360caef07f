// The worker tests drive the real controller stand-in with the same helpers as
// the end-to-end tests (child processes, temporary directories); they are
// built into this test program from their one source.
#include "tests/e2e/e2e_fixture.cpp"  // NOLINT(bugprone-suspicious-include)
