/*
 * Does the text work of an OAuth sign-in: it makes the PKCE pair, reads the redirect's query or
 * text pasted by hand, renders the page shown in the browser and builds the token request body.
 * Nothing here touches the network or files, or keeps state between calls. Pasted text goes
 * through read_authorization_input, whose InputForm tells the caller whether a state could have
 * come with the code. The received state is compared with the expected one in
 * validate_callback_state.
 */
#include "tamsu/runtime/credentials/blocks.hpp"

#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "credential_text.hpp"
#include "tamsu/core/http/url.hpp"
#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/core/random.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/core/text/digest.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/records.hpp"

namespace tamsu::runtime::oauth {

namespace {

// Sign-in queries read a short or odd escape by its two padded characters.
std::string decode_piece(std::string_view text) { return core::http::form_decode(text, core::http::BadEscape::Padded); }

enum class InputForm { Empty, Url, Hash, Pairs, Bare };

// A form other than Empty does not promise a code: xcode=1 contains code= and so counts as Pairs,
// yet no name in it equals code.
struct ReadInput {
  InputForm form = InputForm::Empty;
  std::optional<std::string> code;
  std::optional<std::string> state;
};

// The query of `text` when it is an absolute URL (any scheme), undecoded.
std::optional<std::string> absolute_url_query(const std::string& text) {
  auto url = core::http::UrlHandle::parse(text, {.any_scheme = true});
  if (!url) return std::nullopt;
  return url->get(core::http::UrlPart::Query).value_or("");
}

// The forms are tried in this order: a redirect URL with a "code", "code#state",
// raw "code=" pairs, a bare code.
ReadInput read_authorization_input(std::string_view input) {
  std::string text(core::text::trim(input));
  ReadInput out;
  if (text.empty()) return out;
  if (auto query = absolute_url_query(text)) {
    std::optional<std::string> code, state;
    std::string_view rest = *query;
    while (true) {
      auto amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      auto eq = piece.find('=');
      if (eq != std::string_view::npos) {
        std::string name = decode_piece(piece.substr(0, eq));
        // The first code and the first state win here, while in the Pairs form and in parse_query
        // the last one does.
        if (name == "code" && !code) code = decode_piece(piece.substr(eq + 1));
        if (name == "state" && !state) state = decode_piece(piece.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    if (code) return ReadInput{InputForm::Url, std::move(code), std::move(state)};
  }
  if (auto hash = text.find('#'); hash != std::string::npos) {
    // Splits at the first hash sign: abc#xyz gives code abc and state xyz. As in the Pairs form
    // below, percent escapes stay undecoded.
    return ReadInput{InputForm::Hash, text.substr(0, hash), text.substr(hash + 1)};
  }
  if (text.find("code=") != std::string::npos) {
    out.form = InputForm::Pairs;
    std::string_view rest = text;
    while (true) {
      auto amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      if (auto eq = piece.find('='); eq != std::string_view::npos) {
        std::string_view name = piece.substr(0, eq);
        if (name == "code") out.code = std::string(piece.substr(eq + 1));
        if (name == "state") out.state = std::string(piece.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return out;
  }
  return ReadInput{InputForm::Bare, std::move(text), std::nullopt};
}

}  // namespace

// The verifier has 128 characters, the longest that PKCE allows, drawn from a 62-character
// alphabet. The challenge is the base64url form of the SHA-256 of the verifier's text, not of the
// random bytes behind it, because the server recomputes it from the verifier it is sent.
PkcePair generate_pkce() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  PkcePair pair;
  pair.verifier.reserve(128);
  // A round yields at most 64 characters, so at least two are needed, and rejected bytes can call
  // for more. Byte 61 gives 9, byte 62 starts again at A, and byte 250 is skipped.
  while (pair.verifier.size() < 128) {
    unsigned char bytes[64];
    if (!core::fill_random(bytes)) throw std::runtime_error("random generator failed");
    for (unsigned char b : bytes) {
      // 248 = 4 × 62: rejecting the rest keeps every character equally likely.
      if (b < 248 && pair.verifier.size() < 128) pair.verifier.push_back(kAlphabet[b % 62]);
    }
  }
  const std::array<unsigned char, 32> digest = core::text::sha256(pair.verifier);
  pair.challenge =
      core::text::encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return pair;
}

// Pieces without an equals sign are dropped and a repeated name keeps its last value:
// code=a&flag&code=b gives one entry, code with b. Splitting comes before decoding, so an escaped
// ampersand or equals sign stays within its value.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      out[decode_piece(piece.substr(0, eq))] = decode_piece(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Both quote characters are covered, so the result also fits in a quoted attribute. A single pass
// means the ampersands it adds are not escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string render_auth_response_page(std::string_view title, std::string_view message) {
  // Number signs in the colours are written as %23, since a bare one would begin the URL's
  // fragment.
  static constexpr std::string_view kIcon =
      "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 36 36'%3E"
      "%3Cg fill='%231a1714'%3E%3Ccircle cx='18' cy='10' r='9' opacity='.62'/%3E"
      "%3Ccircle cx='11' cy='22' r='9' opacity='.82'/%3E%3Ccircle cx='25' cy='22' r='9'/%3E%3C/g%3E%3C/svg%3E";
  // Stops inside the href attribute; kIcon supplies its value and kStyle opens with the closing
  // quote, so the three must be joined in this order.
  static constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<link rel="icon" href=")";
  static constexpr std::string_view kStyle = R"(">
<title>Tamsu sign-in</title>
<style>
:root{--paper:#faf9f7;--ink:#1a1714;--muted:#655e56;--foot:#81786f;--rule:rgba(26,23,20,.09)}
@media (prefers-color-scheme:dark){:root{--paper:#191814;--ink:#f2efe9;--muted:#b8b0a7;--foot:#938b82;--rule:rgba(242,239,233,.09)}}
*{box-sizing:border-box}
html,body{height:100%;margin:0}
body{display:grid;grid-template-rows:auto 1fr auto;min-height:100%;background:var(--paper);color:var(--ink);-webkit-font-smoothing:antialiased}
header{padding:20px 28px;border-bottom:1px solid var(--rule)}
.brand{display:flex;align-items:center;gap:10px;color:var(--ink);font:400 22px/1 Georgia,"Times New Roman",serif}
.brand svg{width:30px;height:30px}
main{display:flex;align-items:center;justify-content:center;padding:32px 24px}
section{width:100%;max-width:520px}
h1{margin:0 0 20px;max-width:11ch;font:400 clamp(48px,8vw,72px)/1.02 Georgia,"Times New Roman",serif}
p{margin:0;max-width:43ch;color:var(--muted);font:15px/1.55 system-ui,-apple-system,"Segoe UI",sans-serif}
footer{padding:18px;text-align:center;color:var(--foot);font:12px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif}
@media (max-width:520px){main{align-items:flex-start;padding-top:56px}h1{font-size:min(16vw,62px)}}
</style>
</head>
<body>
<header><div class="brand" role="img" aria-label="Tamsu"><svg viewBox="0 0 36 36" aria-hidden="true"><g fill="currentColor"><circle cx="18" cy="10" r="9" opacity=".62"/><circle cx="11" cy="22" r="9" opacity=".82"/><circle cx="25" cy="22" r="9"/></g></svg><span aria-hidden="true">tamsu</span></div></header>
<main aria-live="polite"><section><h1>)";
  static constexpr std::string_view kMiddle = "</h1><p>";
  static constexpr std::string_view kTail = R"(</p></section></main>
<footer>You can close this tab.</footer>
</body>
</html>
)";
  std::string page;
  page.reserve(3000);
  page.append(kHead).append(kIcon).append(kStyle).append(html_escape(title)).append(kMiddle);
  page.append(html_escape(message)).append(kTail);
  return page;
}

// The redirect URI has to equal the one sent in the authorization request, and the verifier has to
// be the one behind its challenge, or the server refuses the exchange.
nlohmann::json authorization_code_body(std::string_view code, std::string_view state, std::string_view verifier,
                                       std::string_view redirect_uri) {
  return nlohmann::json{{"grant_type", "authorization_code"},
                        {"client_id", std::string(kClaudeClientId)},
                        {"code", std::string(code)},
                        {"state", std::string(state)},
                        {"redirect_uri", std::string(redirect_uri)},
                        {"code_verifier", std::string(verifier)}};
}

// Returns the parameters unchanged or throws. A missing state arrives as an empty string, so it
// fails against a non-empty expected one.
CallbackParams validate_callback_state(CallbackParams params, std::string_view expected_state) {
  if (params.state != expected_state) throw OAuthError("Anthropic OAuth state mismatch");
  return params;
}

AuthorizationInput parse_authorization_input(std::string_view input) {
  ReadInput read = read_authorization_input(input);
  return AuthorizationInput{std::move(read.code), std::move(read.state)};
}

// No value means that no code was found, which callers can tell apart from the exception for a
// wrong state.
std::optional<CallbackParams> validate_manual_authorization_input(std::string_view input,
                                                                  std::string_view expected_state) {
  ReadInput read = read_authorization_input(input);
  if (!read.code) return std::nullopt;
  // A bare code brings no state to compare, so the expected one is filled in.
  if (read.form == InputForm::Bare) return CallbackParams{std::move(*read.code), std::string(expected_state)};
  return validate_callback_state(CallbackParams{std::move(*read.code), read.state.value_or("")}, expected_state);
}

}  // namespace tamsu::runtime::oauth
