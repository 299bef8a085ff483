// Texts waiting for a connection until the next delivery tick, and the text
// array form in which they (and module poll results) are written.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "endpoint/connection.h"

// Connection -> its waiting texts, oldest first. An entry exists only while
// it holds a text.
extern std::map<ConnectionHandle, std::deque<std::string>> OutboundQueues;

void enqueueForConnection(ConnectionHandle connection, const char* text);

// Moves the connection's texts out as a null-terminated, calloc'ed array of
// calloc'ed texts; null when nothing waits (or the array cannot be made).
char** drainQueue(ConnectionHandle connection);

void freeTextArray(char** texts);

// Drops whatever still waits for a connection that has closed.
void discardQueue(ConnectionHandle connection);
