// Writes the interface's emoji data from a pinned emoji package: the
// catalogue (catalog.json), the thumbnail atlases (atlas-N.webp, tiles in
// reading order, 16 columns, 256 tiles a sheet) and their manifest
// (thumbnails.json), beside the licence text of the images (LICENSE.txt).
// Every emoji of the package with an image is taken, skin-tone components
// aside, in the package's own order.
//
// emoji_atlas_generator <package folder> <image licence file> <out folder> <source label>
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <webp/encode.h>
#include <nlohmann/json.hpp>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "tamsu/core/text/digest.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Turns the package's emoji.json into records, filters and sorts them, and derives everything else
// from that one ordered list. The catalogue is written first. Then each record's PNG is decoded,
// checked for size and packed into sheets, and the manifest goes out once the sheet count is
// known. Position ties the outputs together: the n-th id in the manifest belongs to the n-th tile,
// so sheet, column and row follow from n alone. The helpers report failure by throwing, and main
// turns that into exit status 1.
constexpr int kColumns = 16;
// A multiple of kColumns, so a full sheet is 16 complete rows and only the last sheet can be
// shorter.
constexpr int kPerSheet = 256;
constexpr float kWebpQuality = 90.0F;

// Binary mode keeps the bytes exact, which both the digests and the PNG decoder depend on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // Checked after the write, so a file that could not be opened is caught here too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// "1F642-200D-2194-FE0F" -> its code points.
std::vector<char32_t> code_points(const std::string& unified) {
  std::vector<char32_t> out;
  // A part that does not begin with a hexadecimal number makes stoul throw, which ends the whole
  // run.
  std::stringstream parts(unified);
  std::string part;
  while (std::getline(parts, part, '-')) out.push_back(static_cast<char32_t>(std::stoul(part, nullptr, 16)));
  return out;
}

// Each branch covers the range that fits one, two, three or four UTF-8 bytes; U+1F642 takes the
// last and becomes F0 9F 99 82.
std::string utf8(const std::vector<char32_t>& points) {
  std::string out;
  for (char32_t c : points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Lower-case hexadecimal code points without leading zeros, joined by "_".
std::string emoji_id(const std::vector<char32_t>& points) {
  std::string out;
  // Room for the eight digits of a 32-bit value and the terminator.
  char buffer[16];
  for (char32_t c : points) {
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(c));
    if (!out.empty()) out += '_';
    out += buffer;
  }
  return out;
}

// Matches the package's spelling exactly. An unknown category gives an empty string, which main
// takes as the sign to leave the emoji out.
std::string category_of(const std::string& package_category) {
  static const std::map<std::string, std::string> kNames = {{"Smileys & Emotion", "Smileys and emotions"},
                                                            {"People & Body", "People"},
                                                            {"Animals & Nature", "Animals and nature"},
                                                            {"Food & Drink", "Food and drink"},
                                                            {"Travel & Places", "Travel and places"},
                                                            {"Activities", "Activities and events"},
                                                            {"Objects", "Objects"},
                                                            {"Symbols", "Symbols"},
                                                            {"Flags", "Flags"}};
  const auto found = kNames.find(package_category);
  return found == kNames.end() ? "" : found->second;
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold in UTF-8 text.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Four bytes a pixel, line after line without padding, so tile * tile * 4 bytes.
struct Tile {
  std::vector<unsigned char> rgba;
};

// The record goes to the catalogue as it is; the other fields stay beside it for sorting and for
// finding the image later.
struct Entry {
  json record;
  std::string id;
  std::string image;
  int sort_order = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: emoji_atlas_generator <package folder> <image licence file> <out folder> <source label>\n";
    return 2;
  }
  try {
    const fs::path package = argv[1];
    const fs::path licence = argv[2];
    const fs::path out = argv[3];
    const std::string source = argv[4];
    const fs::path images = package / "img" / "google" / "64";
    const std::string dataset = read_file(package / "emoji.json");

    std::vector<Entry> entries;
    for (const json& item : json::parse(dataset)) {
      const std::string category = category_of(item.value("category", ""));
      const std::string image = item.value("image", "");
      if (category.empty() || image.empty() || !item.value("has_img_google", false)) continue;
      // An image missing on disk drops the emoji here; otherwise read_file would end the run in
      // the tile loop below.
      if (!fs::exists(images / image)) continue;
      const auto points = code_points(item.at("unified").get<std::string>());
      std::string name = item["name"].is_string() ? lower(item["name"].get<std::string>()) : "";
      std::vector<std::string> keywords;
      for (const json& short_name : item.value("short_names", json::array())) {
        std::string word = short_name.get<std::string>();
        std::replace(word.begin(), word.end(), '_', ' ');
        keywords.push_back(word);
      }
      // A null name falls back to the first short name, whose underscores are already spaces.
      if (name.empty() && !keywords.empty()) name = keywords.front();
      Entry entry;
      entry.id = emoji_id(points);
      entry.image = image;
      entry.sort_order = item.value("sort_order", 0);
      entry.record = {
          {"id", entry.id}, {"value", utf8(points)}, {"name", name}, {"keywords", keywords}, {"category", category}};
      entries.push_back(std::move(entry));
    }
    // Stable, so entries with equal sort_order, including those that default to 0, keep their
    // order in emoji.json and the output is repeatable.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.sort_order < b.sort_order; });

    fs::create_directories(out);
    json emoji = json::array();
    json ids = json::array();
    for (const Entry& entry : entries) {
      emoji.push_back(entry.record);
      ids.push_back(entry.id);
    }
    // Kept as text because the manifest's catalogSha256 must be taken over exactly the bytes
    // written.
    const std::string catalog = json{
        {"schema", 1},
        {"source", source},
        {"sourceSha256", tamsu::core::text::sha256_hex(dataset)},
        {"license", "MIT"},
        {"emoji", emoji}}.dump();
    write_file(out / "catalog.json", catalog);

    // The tiles take the size of the package's images; one of another size is left out.
    int tile = 0;
    std::string all_images;
    std::vector<Tile> tiles;
    json kept = json::array();
    for (const Entry& entry : entries) {
      const std::string png = read_file(images / entry.image);
      int width = 0, height = 0, channels = 0;
      // The final 4 asks for RGBA whatever the PNG holds, so the size sums below can count on four
      // bytes a pixel.
      unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                                    static_cast<int>(png.size()), &width, &height, &channels, 4);
      if (!pixels) throw std::runtime_error("cannot decode " + entry.image);
      if (tile == 0) tile = width;
      if (width == tile && height == tile) {
        tiles.push_back({std::vector<unsigned char>(pixels, pixels + static_cast<std::size_t>(width) * height * 4)});
        // Grows in step with tiles. An emoji whose image is left out keeps its catalogue record
        // but has no id here.
        kept.push_back(entry.id);
        all_images += png;
      }
      stbi_image_free(pixels);
    }

    json sheets = json::array();
    for (std::size_t first = 0, sheet = 0; first < tiles.size(); first += kPerSheet, ++sheet) {
      const int count = static_cast<int>(std::min<std::size_t>(kPerSheet, tiles.size() - first));
      // Rounds up: 600 tiles make sheets of 256, 256 and 88, and the last needs (88 + 15) / 16 = 6
      // rows.
      const int rows = (count + kColumns - 1) / kColumns;
      const int width = kColumns * tile;
      const int height = rows * tile;
      // Zero-filled, so cells after the last tile stay fully transparent.
      std::vector<unsigned char> canvas(static_cast<std::size_t>(width) * height * 4, 0);
      for (int i = 0; i < count; ++i) {
        // With 64-pixel tiles, tile 35 lands in column 3, row 2, at x = 192, y = 128.
        const int x = (i % kColumns) * tile;
        const int y = (i / kColumns) * tile;
        const auto& pixels = tiles[first + i].rgba;
        // Copied line by line because a canvas line is kColumns tiles wide, so a tile's lines are
        // not adjacent there.
        for (int line = 0; line < tile; ++line) {
          std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(line) * tile * 4, tile * 4,
                      canvas.begin() + (static_cast<std::ptrdiff_t>(y + line) * width + x) * 4);
        }
      }
      uint8_t* encoded = nullptr;
      // The stride is in bytes, hence width * 4. A size of 0 means failure; otherwise the buffer
      // belongs to the caller and goes back through WebPFree.
      const std::size_t size = WebPEncodeRGBA(canvas.data(), width, height, width * 4, kWebpQuality, &encoded);
      if (size == 0) throw std::runtime_error("WebP encoding failed");
      const std::string name = "atlas-" + std::to_string(sheet);
      write_file(out / (name + ".webp"), std::string(reinterpret_cast<const char*>(encoded), size));
      WebPFree(encoded);
      sheets.push_back({{"name", name}, {"rows", rows}});
    }
    const json manifest = {{"tileSize", tile},
                           {"columns", kColumns},
                           {"perSheet", kPerSheet},
                           {"catalogSha256", tamsu::core::text::sha256_hex(catalog)},
                           {"sourceImagesSha256", tamsu::core::text::sha256_hex(all_images)},
                           {"sheets", sheets},
                           {"ids", kept},
                           {"staticSymbolIds", json::array()}};
    write_file(out / "thumbnails.json", manifest.dump());
    write_file(out / "LICENSE.txt", read_file(licence));
  } catch (const std::exception& e) {
    std::cerr << "emoji_atlas_generator: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
