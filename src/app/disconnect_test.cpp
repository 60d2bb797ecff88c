// The teardown for every reason, the disconnect event and the two shutdowns.
#include "app/test_support.h"
