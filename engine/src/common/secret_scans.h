// Credentials that one regular expression finds only at a cost without bound, or cannot tell from
// ordinary code: key blocks, credential assignments and passwords on command lines. Linear scans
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

namespace secret_scanning {

// The characters the scans below have read on the calling thread since it started or since the
// last reset_scan_work(), re-reads counted each time: a measure of their work that tests and the
// fuzzer hold against the length of the text (each scan reads a character a bounded number of
// times, whatever the text).
std::size_t scan_work();
void reset_scan_work();

// The bound on that work that tests and the fuzzer hold the scans to: characters read per byte of
// text, all scans together, and a fixed allowance for short texts. A scan that goes back over what
// it read grows with the text's length instead and passes it by far.
inline constexpr std::size_t SCAN_WORK_PER_BYTE = 48;
inline constexpr std::size_t SCAN_WORK_ALLOWANCE = 4096;

// PEM private key blocks, left to right without overlaps: "-----BEGIN ", words of capitals and
// digits each followed by one blank, "PRIVATE KEY-----", through the first END line of the same
// form after it, or through the end of the text when the block is cut off.
std::vector<TextSpan> private_key_blocks(std::string_view text);

// OpenPGP armored private keys: the same, with labels that end in "PRIVATE KEY BLOCK-----".
std::vector<TextSpan> pgp_private_key_blocks(std::string_view text);

// PuTTY private key files: from "PuTTY-User-Key-File-<version>: " through the end of the
// "Private-MAC: " line, or through the end of the text when the file is cut off before it.
std::vector<TextSpan> putty_private_keys(std::string_view text);

// The literal values assigned to credential names, left to right without overlaps.
//
// A credential name is recognised by its last word (words are split at "_", "-", "." and at
// camel-case humps), whatever precedes it: a word ending in "password" or "passwd", or "pass",
// "passphrase"; a word ending in "secret" or "token"; "apikey"; "key" after api, secret, private,
// access, account, auth, client, encryption, signing, master, session, hmac, jwt, app, storage,
// shared, service, subscription or webhook; "base" after "secret key"; "value" or "string" after
// "secret"; "data" after "client key" (kubeconfig's client-key-data); "_auth" alone (.npmrc).
// Names that only count or identify end in another word (token_count, secret_id) and
// are no credential names; neither are flags that open with is, has, use, enable and the like.
// The name stands bare or in quotes; the separator is ":", "=", ":=", "=>", "?=" or "?:", with
// blanks (no line break) around it; "==", "::", "=~" and the like are operators, no separators.
// A bare name right after ":" before ":" is a segment of a path (an ARN's "secret:"), no name.
//
// The value is a literal when it is quoted (the text before the matching quote on the same line;
// a backslash escapes the next character) or a bare run (up to the next quote or white space,
// trailing ",;)]}" left out), except:
// - a quoted or bare reference to another value: "$NAME", "${...}", "$(...)", "{{ ... }}";
// - true, false, null, none, nil, undefined, default, or the marker of an earlier redaction;
// - an expression: a call or subscript ("getenv(", "os.environ["), a path of names
//   ("settings.SECRET_KEY"), the name itself ("secret_key=secret_key"), a type ("str",
//   "Option<String>", "&str"), or a name followed by more code on its line ("await vault.read(path)")
//   or by ",", ")" or ";" (an argument, a property, a statement).
// - plainly no secret: a number of up to 8 characters under a name ending in "token" or "pass"
//   (max_token=4096, "pass": 128); a quoted tokenizer's special token ("<pad>", "[MASK]"), up to
//   three marks of punctuation, or the name's other words ("EOF" of EOF_TOKEN); an object path
//   under a key name ("uploads/2024/report.pdf"); the quote that closes a string the name stands
//   in ("input(\"Client secret: \")"); a type followed by more of a signature ("string): ...").
// A bare name stands for a value in code ("password: pw" after a camel-case name, as in
// "clientSecret: secret") but is the value itself in an env file, a shell assignment or a YAML
// mapping ("DB_PASSWORD=hunter2", "POSTGRES_PASSWORD: example"). Numbers are literals. A dotted
// value in an env file is a token when a part holds a digit, both cases or 20 characters.
//
// Further forms:
// - a type annotation and a literal ("api_key: str = \"...\"", "token: Optional[str] = None"
//   leaves None);
// - YAML under a key that opens its line: a plain value of several words through the end of the
//   line (less a comment), a block scalar ("password: |") with its deeper-indented lines;
// - what the standard patterns left: the literal after the marker they put in place of the second
//   character of ":=" or "=>", of a type, of a YAML value's first word or block indicator, or of a
//   quoted value's first word.
std::vector<TextSpan> credential_values(std::string_view text);

// The passwords of URLs of any scheme (scheme://user:password@host): the scheme starts where no
// word character, "+", "." or "-" precedes it, and the password runs to the last "@" before the
// path, the query or white space ("#" included, as passwords are pasted); a shell reference in its
// place ("${...}", "$(...)", "$NAME@") stays.
std::vector<TextSpan> url_passwords(std::string_view text);

// The passwords given to MySQL client programs (mysql, mysqldump, mysqladmin, mariadb and the
// like) with the short option joined to its value ("-pS3cret"); "-p" alone asks for it.
std::vector<TextSpan> mysql_password_options(std::string_view text);

// Passwords on command lines: the word after a long option whose name is a credential name
// ("--password VALUE", "--client-secret VALUE"; "--password=VALUE" is an assignment); the word
// after -p of docker, podman, nerdctl, buildah, helm and oras once "login" was given, and of the
// MongoDB tools; -p of sshpass and -a of redis-cli, joined to their value or followed by it; the
// value after a credential name in "aws configure set NAME VALUE". A
// word that is another option, a reference or an earlier redaction stays.
std::vector<TextSpan> command_line_passwords(std::string_view text);

// The password part of curl's "-u user:password" / "--user user:password" (also "-uuser:pw" and
// "--user=user:pw"); a user without ":" makes curl ask, and "$NAME" references stay.
std::vector<TextSpan> curl_user_passwords(std::string_view text);

}  // namespace secret_scanning

using secret_scanning::command_line_passwords;
using secret_scanning::credential_values;
using secret_scanning::curl_user_passwords;
using secret_scanning::mysql_password_options;
using secret_scanning::pgp_private_key_blocks;
using secret_scanning::private_key_blocks;
using secret_scanning::putty_private_keys;
using secret_scanning::reset_scan_work;
using secret_scanning::scan_work;
using secret_scanning::SCAN_WORK_ALLOWANCE;
using secret_scanning::SCAN_WORK_PER_BYTE;
using secret_scanning::url_passwords;

}  // namespace mnera
