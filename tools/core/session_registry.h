#pragma once
// The sessions running now, so that an interrupt (which comes on a thread of its own) can
// ask each of them to stop. A session is registered for as long as its Entry lives; a
// stop asked for before it registers still reaches it.

#include <mutex>
#include <set>

#include "tools/core/update_session.h"

namespace klv::tools {

class SessionRegistry {
  public:
    class Entry {
      public:
        Entry(SessionRegistry& registry, UpdateSession& session);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

      private:
        SessionRegistry& registry;
        UpdateSession& session;
    };

    // Every session now registered, and every one registered later, is asked to stop.
    void StopAll();
    bool Stopping() const;

  private:
    mutable std::mutex mutex;
    std::set<UpdateSession*> sessions;
    bool stopping = false;
};

}  // namespace klv::tools
