// Loss, the traffic quarantine, reconnection passes and network changes.
#include "app/test_support.h"
