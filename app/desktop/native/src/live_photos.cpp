// Live photos on a system without a photo library that could pair a still
// with its movie: the request is checked as far as a pairing would begin, and
// the answer then says the feature is missing. No file is written.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/native/native.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kErrorDocument =
    R"({"error":"Could not prepare this Live Photo. Select a matching original photo and MOV (photo up to 32 MiB, motion up to 256 MiB) and try again."})";
constexpr const char* kUnavailableDocument = R"({"error":"Live Photos are not available on this system."})";
constexpr const char* kNoPhotosDocument = R"({"photos":[]})";

constexpr std::size_t kMaxPaths = 16;
constexpr std::uintmax_t kMaxStillBytes = 32u << 20;
constexpr std::uintmax_t kMaxMovieBytes = 256u << 20;

bool size_within(const fs::path& path, std::uintmax_t max) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size >= 1 && size <= max;
}

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return tamsu::core::text::ascii_lower(ext);
}

const char* prepare(const char* request) {
  nlohmann::json doc = nlohmann::json::parse(tamsu::core::json::sanitize_utf8(request ? request : ""), nullptr, false);
  if (!doc.is_object()) return kErrorDocument;
  auto paths = doc.find("paths");
  auto directory = doc.find("directory");
  if (paths == doc.end() || !paths->is_array() || directory == doc.end() || !directory->is_string()) {
    return kErrorDocument;
  }
  if (paths->size() > kMaxPaths) return kErrorDocument;

  std::vector<fs::path> stills;
  std::vector<fs::path> movies;
  for (const auto& entry : *paths) {
    if (!entry.is_string()) return kErrorDocument;
    fs::path path = fs::absolute(entry.get<std::string>());
    std::string ext = lower_extension(path);
    if (ext == "heic" || ext == "heif" || ext == "jpg" || ext == "jpeg") {
      stills.push_back(path);
    } else if (ext == "mov") {
      movies.push_back(path);
    }
  }
  for (const auto& still : stills) {
    if (!size_within(still, kMaxStillBytes)) return kErrorDocument;
    if (!movies.empty()) {
      // The first movie is where a comparison would begin.
      if (!size_within(movies.front(), kMaxMovieBytes)) return kErrorDocument;
      return kUnavailableDocument;
    }
  }
  return kNoPhotosDocument;
}

}  // namespace

extern "C" char* tamsu_prepare_live_photos(const char* request) {
  try {
    return strdup(prepare(request));
  } catch (...) {
    return strdup(kErrorDocument);
  }
}

extern "C" void tamsu_free_live_photo_result(char* result) { std::free(result); }
