#include "support/test_client.h"
