#pragma once
// The model listing of --list-models.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/provider/registry.hpp"

namespace tamsu::cli::program {

// 1,000,000 and more as whole millions "M", 1,000 and more as whole thousands
// "K", else the count.
std::string short_token_count(std::uint64_t count);

// The header and the rows of the models whose id, name or provider contains
// the search (compared in lower case).
std::string render_model_listing(const std::vector<provider::Model>& models, const std::optional<std::string>& search);

// Prints the listing of the current directory's models on standard output.
asio::awaitable<void> list_models(std::optional<std::string> search);

}  // namespace tamsu::cli::program
