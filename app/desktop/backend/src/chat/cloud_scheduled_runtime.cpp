/*
 * Gives a runtime session the API base and token for its cloud scheduled tasks. The stored Cloud
 * session is loaded first and the API base is read next. If either throws a standard exception, a
 * line goes to stderr and the session is left unchanged, so the caller carries on without the
 * cloud runtime.
 */
#include "tamsu/desktop/chat/cloud_scheduled_runtime.hpp"

#include <exception>
#include <iostream>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/cloud_account/cloud_api_endpoint.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"

namespace tamsu::desktop::chat {

void attach_cloud_scheduled_task_runtime_for_session(runtime::desktop::DesktopRuntimeSession& session,
                                                     const std::optional<std::string>& scheduled_task_session_id) {
  std::optional<cloud_account::CloudSessionEntry> stored;
  try {
    stored = cloud_account::cloud_session_load();
  } catch (const std::exception& e) {
    std::cerr << "Unable to load Cloud session for scheduled task runtime: " << e.what() << '\n';
    return;
  }
  // Having no stored entry, or one with a blank token, is not reported as an error.
  if (!stored || core::text::is_blank(stored->token)) return;
  std::string api_base;
  try {
    api_base = cloud_account::cloud_api_base_url_from_env();
  } catch (const std::exception& e) {
    std::cerr << "Unable to attach Cloud scheduled task runtime because the API base is unsafe: " << e.what() << '\n';
    return;
  }
  // A blank id counts as absent, and " abc " is passed on as "abc".
  if (scheduled_task_session_id && !core::text::is_blank(*scheduled_task_session_id)) {
    session.set_scheduled_tasks_cloud_runtime_for_session(std::move(api_base), stored->token,
                                                          std::string(core::text::trim(*scheduled_task_session_id)));
  } else {
    session.set_scheduled_tasks_cloud_runtime(std::move(api_base), stored->token);
  }
}

}  // namespace tamsu::desktop::chat
