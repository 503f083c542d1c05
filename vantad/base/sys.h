// Process-wide resources of the operating system: the open-file limit and the processors the
// process may run on.
#pragma once

// Raises the open-file limit (soft and hard) to 8192 and logs the outcome.
void sys_limits();

// Confines every thread of the process, and those it starts later, to one processor, so that
// at most one of the agent's tasks runs at any instant.
void ConfineToOneCpu();

// Number of processors the process may run on (at least 1).
unsigned UsableCpus();
