// Connection attempts: preconditions, levels, the proof of traffic and the failures.
#include "app/test_support.h"
