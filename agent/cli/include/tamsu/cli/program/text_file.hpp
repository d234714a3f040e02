#pragma once
// A whole file read as text, for the prompt files the command line names.

#include <filesystem>
#include <string>

namespace tamsu::cli::program {

// Throws std::runtime_error with the system's reason ("No such file or
// directory") when the file cannot be opened or read.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace tamsu::cli::program
