#pragma once
// The built interface compiled into the program: one entry per file of its
// output folder, keyed by the path from "/" in byte order, the value the
// file's Brotli-compressed bytes (or the bytes themselves, for a file that
// Brotli cannot make smaller, such as an image atlas); beside it the hashes
// of the scripts for the pages' content security policy. The build's
// generator writes the table.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/desktop/shell/assets.hpp"

namespace tamsu::desktop::shell {

struct AssetTableEntry {
  std::string_view key;    // "/index.html", "/assets/index-HASH.js"
  std::string_view value;  // the stored bytes
  bool compressed;         // whether `value` is Brotli (else the file's bytes as they are)
  std::size_t size;        // the file's size
};

struct AssetTable {
  std::span<const AssetTableEntry> entries;              // in byte order of the keys
  std::span<const std::string_view> script_hashes;       // "'sha256-…'" per script file
  std::span<const std::string_view> page_script_hashes;  // per inline script of the pages
  std::string_view cloud_origin;                         // the origin the interface was built to reach
  // Whether the stored bytes are the program's own read-only data (the
  // generator's literals): clean pages of its file, which the kernel may
  // drop at any time and brings again from the page cache when read.
  bool in_program_file = false;
};

// The table of the interface the program was built with (the build's
// generated source; each program links one).
const AssetTable& web_asset_table();

// The entry of exactly `key`, by binary search.
const AssetTableEntry* find_entry(const AssetTable& table, std::string_view key);

// The MIME type of the bytes served for `path`: ".svg" by its extension,
// else a known binary format from the bytes, else the extension.
std::string content_type_for(std::string_view path, std::string_view bytes);

// The policy served with every page: scripts only from the application and
// the pages' own inline scripts, workers from blob:, images from the
// application, data:, blob: and the asset scheme, media also from the cloud,
// connections to the application and the cloud, no plugins.
std::string content_security_policy(const AssetTable& table);

// What the application's scheme serves: any path finds an entry (unknown
// ones the index page), a compressed one decompressed on every request.
// Once read, the whole pages of an entry's stored bytes in the program's
// file are given back: most files are served once, at the page's start,
// and would otherwise stay resident for as long as the program runs.
class EmbeddedAssets final : public AssetSource {
 public:
  explicit EmbeddedAssets(const AssetTable& table);
  std::optional<Asset> find(std::string_view path) const override;

 private:
  const AssetTable& table_;
  std::string policy_;
};

}  // namespace tamsu::desktop::shell
