/*
 * Keeps the set of live sessions under one mutex. Entry adds its session on construction and
 * removes it on destruction; StopAll sets a flag that stays set and asks each session to stop.
 */
#include "tools/core/session_registry.h"

namespace klv::tools {

SessionRegistry::Entry::Entry(SessionRegistry& registry, UpdateSession& session)
    : registry(registry), session(session) {
    const std::lock_guard<std::mutex> hold(registry.mutex);
    registry.sessions.insert(&session);
    // Checked under the same lock as the insert, so a StopAll that races with registration either
    // finds the session in the set or leaves the flag for it here.
    if (registry.stopping) {
        session.RequestStop();
    }
}

SessionRegistry::Entry::~Entry() {
    const std::lock_guard<std::mutex> hold(registry.mutex);
    registry.sessions.erase(&session);
}

void SessionRegistry::StopAll() {
    const std::lock_guard<std::mutex> hold(mutex);
    stopping = true;
    for (UpdateSession* session : sessions) {
        session->RequestStop();
    }
}

bool SessionRegistry::Stopping() const {
    const std::lock_guard<std::mutex> hold(mutex);
    return stopping;
}

}  // namespace klv::tools
