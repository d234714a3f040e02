// The page the browser lands on at the end of the cloud sign-in. Its script
// posts the URL fragment back to the listener that served it.
#include "tamsu/desktop/cloud_account/cloud_oauth_loopback.hpp"

namespace tamsu::desktop::cloud_account {

namespace {

// The mark goes into a double-quoted data: URL. Single quotes keep the attribute from ending
// early, and "%23" stands for "#", which would otherwise begin the URL's fragment.
constexpr std::string_view kBrandMark =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'><rect width='64' height='64' rx='14' "
    "fill='%23111827'/><path d='M18 20h28v6H35v20h-6V26H18z' fill='%23ffffff'/></svg>";

// The data-status of the html element selects which data-for elements are shown, starting with
// "loading". The text stops inside the open script element, where completion_page_html adds the
// request id.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en" data-status="loading">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<link rel="icon" href="data:image/svg+xml,@MARK@">
<title>Tamsu sign-in</title>
<style>
:root { font-family: system-ui, sans-serif; color-scheme: light dark; }
body { margin: 0; min-height: 100vh; display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 1.5rem; }
header { display: flex; align-items: center; gap: 0.6rem; font-weight: 600; font-size: 1.2rem; }
header img { width: 32px; height: 32px; }
main { text-align: center; max-width: 28rem; padding: 0 1rem; }
footer { font-size: 0.8rem; opacity: 0.6; }
[data-for] { display: none; }
html[data-status="loading"] [data-for="loading"],
html[data-status="success"] [data-for="success"],
html[data-status="error"] [data-for="error"] { display: block; }
</style>
</head>
<body>
<header><img alt="" src="data:image/svg+xml,@MARK@"><span>Tamsu</span></header>
<main role="status" aria-live="polite">
<h1 data-for="loading">Completing sign-in.</h1>
<p data-for="loading">Finishing the secure browser handoff to Tamsu.</p>
<h1 data-for="success">Signed in.</h1>
<p data-for="success">Your account is connected. You can close this window and return to Tamsu.</p>
<h1 data-for="error">Couldn’t sign in.</h1>
<p data-for="error">Return to Tamsu and try signing in again.</p>
</main>
<footer>This window was opened by Tamsu on this computer.</footer>
<script>
)";

// Reads the requestId constant declared just before it. The browser does not send a fragment to
// the server, so the script posts it as the body. The path has no host, so the POST goes to the
// origin that served the page, as the listener requires.
constexpr std::string_view kTail = R"(
const root = document.documentElement;
fetch("/complete/" + requestId, {
  method: "POST",
  headers: { "content-type": "text/plain" },
  body: window.location.hash || "",
}).then((response) => {
  root.dataset.status = response.ok ? "success" : "error";
}, () => {
  root.dataset.status = "error";
});
</script>
</body>
</html>
)";

// Goes on after the inserted text, so a `to` that contains `from` is not replaced again. `from`
// must not be empty, since an empty string is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// The order matters: the id must be declared between the head, which opens the script, and the
// tail, which uses it.
std::string completion_page_html(std::string_view request_id) {
  std::string page(kHead);
  replace_all(page, "@MARK@", kBrandMark);
  // The id is ours ("cloud_oauth_" and hexadecimal digits), so it needs no escaping.
  page += "const requestId = \"" + std::string(request_id) + "\";";
  page += kTail;
  return page;
}

}  // namespace tamsu::desktop::cloud_account
