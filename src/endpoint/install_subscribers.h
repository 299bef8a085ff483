// Which connections want a module's install events. Thread-safe: the
// subscriptions live in outbound_queues.cpp beside the queues, under the
// subscribers mutex, which is taken before the queues' (docs/architecture.md).
#pragma once

#include <string>

#include "endpoint/connection.h"

namespace launcher {

void subscribeToInstall(const std::string& module, ConnectionHandle connection);

// Queues a copy of text for every current subscriber of the module.
void publishToSubscribers(const std::string& module, const char* text);

// The same for a progress event: it replaces the module's progress event
// still waiting for a subscriber, if the module has queued nothing after it.
void publishProgressToSubscribers(const std::string& module, const char* text);

void clearSubscribers(const std::string& module);

// Forgets a closed connection: its subscriptions and its waiting texts, so a
// later connection that gets the same handle never sees them.
void forgetConnection(ConnectionHandle connection);

}  // namespace launcher
