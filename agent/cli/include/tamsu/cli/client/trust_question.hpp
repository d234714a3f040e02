#pragma once
// The one question the terminal client asks before a session starts in a
// project the user has not trusted whose settings or folders ask for what
// only a trusted project gets (its own extensions and packages, provider
// addresses, a looser execution mode). Nothing is installed or started
// before the answer; "yes" records the trust, anything else starts the
// session without those items.

#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace tamsu::cli::client {

// What the project asks for, one short phrase each; empty when it is
// trusted or asks for nothing of the kind.
std::vector<std::string> untrusted_project_requests(const std::filesystem::path& cwd);

// Asks on `out`, reads one line of `in`; true (and the project trusted) for
// "y" or "yes" in any case. Asks nothing and returns false when nothing is
// asked for.
bool ask_project_trust(const std::filesystem::path& cwd, std::istream& in, std::ostream& out);

}  // namespace tamsu::cli::client
