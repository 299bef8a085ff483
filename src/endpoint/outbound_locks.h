// The two plain mutexes of outbound delivery. Whoever needs both takes the
// subscribers mutex first; neither is held while a frame is written or a
// module runs.
#pragma once

#include <mutex>

extern std::mutex subscribersMutex;
extern std::mutex queuesMutex;
