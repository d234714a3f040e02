#pragma once
// The frame in which the page-reading tools return a page: a notice that the
// text is untrusted, facts about the fetch, the text and a citation line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::tools::web_fetch::output {

// "- [{label}]({url})": the trimmed title, else the URL, with "]" escaped.
std::string build_citation_markdown(const std::optional<std::string>& title, std::string_view url);

std::string build_web_fetch_output(std::string_view source_name, std::string_view url,
                                   const std::optional<std::string>& title, std::string_view content_type,
                                   std::string_view extraction_source, std::uint64_t max_chars, bool truncated,
                                   std::string_view content, std::string_view citation);

}  // namespace tamsu::tools::web_fetch::output
