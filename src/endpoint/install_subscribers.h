// Which connections want a module's install events.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "endpoint/connection.h"

// Module name -> subscribed connections, in subscription order, each once.
extern std::map<std::string, std::vector<ConnectionHandle>> InstallSubscribers;

void subscribeToInstall(const std::string& module, ConnectionHandle connection);

// Queues a copy of text for every current subscriber of the module.
void publishToSubscribers(const std::string& module, const char* text);

void clearSubscribers(const std::string& module);

// Forgets a closed connection: its subscriptions and its waiting texts, so a
// later connection that gets the same handle never sees them.
void forgetConnection(ConnectionHandle connection);
