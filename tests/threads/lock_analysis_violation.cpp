// Never built into a program: the test lock_analysis_rejects_a_violation
// compiles it alone and expects clang's thread-safety analysis to refuse it,
// so that a build whose analysis went quiet (a macro that lost its
// attributes, a flag dropped) fails instead of passing everything.
#include "st_stubs.h"

// Parks a thread's state without holding the master lock.
void parks_state_without_the_master_lock() { save_runtime_state(); }
