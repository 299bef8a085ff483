#include "endpoint/outbound_locks.h"

std::mutex subscribersMutex;
std::mutex queuesMutex;
