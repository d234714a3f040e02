#include "tamsu/desktop/shell/assets.hpp"

#include <algorithm>
#include <system_error>

namespace tamsu::desktop::shell {

namespace {

constexpr std::string_view kPlaceholderPage = R"HTML(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Tamsu</title>
<style>
html, body { margin: 0; background: transparent; font: 15px system-ui, sans-serif; color: #222; }
main { margin-left: 280px; padding: 48px; }
code { font-size: 13px; }
</style>
</head>
<body>
<main>
<h1>Tamsu</h1>
<p>This build carries no interface yet.</p>
<p><code>desktop_set_window_backdrop</code> answered: <span id="answer">(waiting)</span></p>
</main>
<script>
const show = (text) => { document.getElementById("answer").textContent = text; };
window.__TAMSU__.invoke("desktop_set_window_backdrop", {
  sidebarWidth: 260, background: [246, 246, 248], navigationWidth: 64, sessionBackground: [228, 228, 234, 255],
}).then((value) => show(JSON.stringify(value)), (error) => show("error: " + error));
</script>
</body>
</html>
)HTML";

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

}  // namespace

std::optional<Asset> PlaceholderAssets::find(std::string_view path) const {
  if (path == "/" || path == "/index.html") return Asset{std::string(kPlaceholderPage), "text/html"};
  return std::nullopt;
}

std::optional<std::string> AssetScope::allow(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return folder.string() + ": " + ec.message();
  std::lock_guard lock(mutex_);
  if (std::find(folders_.begin(), folders_.end(), canonical) == folders_.end()) folders_.push_back(canonical);
  return std::nullopt;
}

std::optional<std::filesystem::path> AssetScope::resolve(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_regular_file(canonical, ec)) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& folder : folders_) {
    if (inside(canonical, folder)) return canonical;
  }
  return std::nullopt;
}

}  // namespace tamsu::desktop::shell
