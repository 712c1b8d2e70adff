#include <gtest/gtest.h>

#include "storelink/connection.h"
#include "vorntest/server.h"
