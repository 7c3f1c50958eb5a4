// Credentials that one regular expression finds only at a cost without bound, or cannot tell from
// ordinary code: private key blocks, and the values assigned to credential names. Linear scans
// over UTF-8 text; they never fail, whatever the text's length.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

namespace mnera {

// The bytes [start, end) of a text.
struct TextSpan {
  std::size_t start;
  std::size_t end;
};

// PEM private key blocks, left to right without overlaps: "-----BEGIN ", words of capitals and
// digits each followed by one blank, "PRIVATE KEY-----", through the first END line of the same
// form after it, or through the end of the text when the block is cut off.
std::vector<TextSpan> private_key_blocks(std::string_view text);

// The values of assignments to credential names, left to right without overlaps.
// A credential name is a run of word characters and "-" that either holds "secret" (any case)
// followed by nothing but the words key, access, token, value, string or base (client_secret,
// clientSecret, aws_secret_access_key, SECRET_KEY_BASE; not secret_id or secretName), or, written
// in quotes, ends in "api key" (joined by nothing, "_" or "-"), "token" or "password", starting
// the name or following a "-" ("api_key", 'my-token').
// The separator is ":", "=", ":=" or "=>", with blanks (no line break) around it; "==", "::",
// "=~" and the like are operators, no separators.
// The value is, when it opens with a quote, what lies before the matching quote on the same line
// (a backslash escapes the next character; without one, the run up to the next quote or white
// space); otherwise the run up to the next quote or white space. An unquoted number, true, false,
// null, none or nil (any case, trailing ",;)]}" allowed) is no credential and stays.
std::vector<TextSpan> credential_values(std::string_view text);

}  // namespace mnera
