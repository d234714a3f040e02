#pragma once
// A canonical agent session that the session store does not hold (one made on
// this device from the cloud copy of a conversation) gets a local session of
// the same id whose entries hold its conversation, so the first local turn in
// it continues that conversation instead of starting from nothing.
//
// User messages become user entries whose entry id is the canonical message
// id (the desktop mirror maps them back onto those messages); final agent
// answers become assistant entries, written as answers of the model the new
// runtime runs (the session continues with it). Messages the desktop chat wrote itself
// (the pending request of the turn about to run among them), a fork's inherited
// snapshot rows (a fork refers to them, as a fork made here does), notices, and
// answers that failed, were cancelled or are still open are left out.
//
// A request's attachments that this device holds in the attachment storage
// folder (their `localPath`) go with it as in a turn run here: its images as
// image blocks of the user entry, then a hidden attachment context entry with
// the expansion of its other files and every record. Paths outside that
// folder (links resolved first) and images that do not decode are left out; a
// request with neither text nor a usable attachment makes no entry.

#include <string>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::desktop::canonical_sessions::canonical_seed {

struct SeedModel {
  std::string provider;
  std::string model;
};

// True when the local session was written; false when the session store
// already holds the session, the canonical store has no agent session of that
// id, or nothing of it would make an entry. The request a turn is about to
// run (its cloud message id) is left out: the turn brings it itself.
Result<bool> seed_local_session_from_canonical(std::string_view session_id, std::string_view working_directory,
                                               const SeedModel& model, std::string_view running_request = {});

}  // namespace tamsu::desktop::canonical_sessions::canonical_seed
