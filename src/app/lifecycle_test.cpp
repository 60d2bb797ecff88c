// The connection lifecycle over the real engine stand-in, a development exit node and a loopback backend.
#include "app/test_support.h"
