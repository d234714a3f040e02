#pragma once
// The JSON object by which plugins see one hook event: "type" and the kind's
// members (snake_case, except the camelCase members of "preparation").

#include <nlohmann/json_fwd.hpp>

namespace tamsu::hooks {
struct Event;
}

namespace tamsu::plugin_host {

// Never fails. A context event carries only "message_count", not the messages.
nlohmann::json serialize_event(const hooks::Event& event);

}  // namespace tamsu::plugin_host
