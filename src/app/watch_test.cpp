// The watchers of a connected session and the endings they start.
#include "app/test_support.h"
