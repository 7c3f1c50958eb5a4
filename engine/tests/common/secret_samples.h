// Sample sets for secret redaction, generated: credentials in the forms they are written in
// (documented token shapes, configuration files, command lines, code), each with a random body,
// and lines of ordinary code that look like them but hold no secret. Each sample names its family
// and the secret it carries, so that a test can tell which family a miss belongs to.
#pragma once
#include <random>
#include <string>
#include <vector>

namespace mnera::test {

struct SecretSampleLine {
  std::string family;
  std::string text;
  // The secret, or its words: none may be left in the redacted text.
  std::vector<std::string> secret;
};

class SampleMaker {
 public:
  explicit SampleMaker(unsigned seed) : rng_(seed) {}

  std::string of(std::string_view alphabet, std::size_t n) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[pick(rng_)]);
    return out;
  }
  std::string alnum(std::size_t n) { return of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", n); }
  std::string lower_hex(std::size_t n) { return of("0123456789abcdef", n); }
  std::string base64(std::size_t n) {
    return of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", n);
  }
  std::string base64url(std::size_t n) {
    return of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-", n);
  }
  // A password as people choose them: letters, digits and punctuation, never blank, quote or "$".
  std::string password(std::size_t n) {
    std::string p = alnum(1) + of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&*+-?@^_~", n - 2);
    return p + of("0123456789", 1);
  }
  // A word of a passphrase.
  std::string word() { return of("abcdefghijklmnopqrstuvwxyz", 5 + index(4)); }
  std::size_t index(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <typename T>
  const T& one_of(const std::vector<T>& items) {
    return items[index(items.size())];
  }

 private:
  std::mt19937 rng_;
};

// Credentials in the forms of each family, `per_form` samples of each form.
inline std::vector<SecretSampleLine> credential_samples(unsigned seed, std::size_t per_form = 3) {
  SampleMaker m(seed);
  std::vector<SecretSampleLine> out;
  auto add = [&](const std::string& family, std::string text, std::vector<std::string> secret) {
    out.push_back({family, std::move(text), std::move(secret)});
  };
  for (std::size_t i = 0; i < per_form; ++i) {
    const std::string pw = m.password(10 + m.index(8));
    const std::string name = m.one_of<std::string>({"password", "token", "api_key", "Password", "TOKEN"});
    add("literal after :=", name + " := \"" + pw + "\"", {pw});
    add("literal after :=", "\t" + name + ":=\"" + pw + "\"", {pw});
    add("literal after :=", "PASSWORD := " + pw, {pw});
    add("literal after =>", name + " => '" + pw + "'", {pw});
    add("literal after =>", "  :" + name + " => \"" + pw + "\",", {pw});
    add("literal after =>", "$config = ['" + name + "' => '" + pw + "'];", {pw});
    add("literal after a type", "API_KEY: str = \"" + pw + "\"", {pw});
    add("literal after a type", "const clientSecret: string = \"" + pw + "\";", {pw});
    add("literal after a type", "    db_password: Optional[str] = '" + pw + "'", {pw});
    add("literal after a type", "val token: String = \"" + pw + "\"", {pw});
    const std::string hashed = m.alnum(4) + "#" + m.alnum(6);
    add("URL password with #", "DATABASE_URL=postgresql://app:" + hashed + "@db.internal:5432/app", {hashed});
    add("URL password with #", "redis://default:" + hashed + "@cache:6379/0", {hashed});
    const std::string dp = "dp.st.prd." + m.alnum(40);
    add("dotted token in an env file", "DOPPLER_TOKEN=" + dp, {dp});
    const std::string dotted = m.alnum(8) + "." + m.alnum(24) + "." + m.base64url(16);
    add("dotted token in an env file", "export SESSION_SECRET=" + dotted, {dotted});
    const std::string w1 = m.word(), w2 = m.word(), w3 = m.word();
    add("YAML value with blanks", "db:\n  password: " + w1 + " " + w2 + " " + w3 + "\n  user: app", {w1, w2, w3});
    add("YAML value with blanks", "- passphrase: " + w1 + " " + w2 + " " + pw + "  # rotated", {w1, w2, pw});
    add("YAML value with blanks", "password: \"" + w1 + " " + w2 + " " + w3 + "\"", {w1, w2, w3});
    add("YAML block scalar", "secrets:\n  client_secret: |\n    " + w1 + pw + "\n    " + w2 + "\nnext: 1",
        {w1 + pw, w2});
    add("YAML block scalar", "password: >-\n  " + pw + "\n", {pw});
    // Documented token shapes.
    const std::vector<std::pair<std::string, std::string>> tokens = {
        {"ghp_", m.alnum(36)},
        {"gho_", m.alnum(36)},
        {"github_pat_", m.alnum(22) + "_" + m.alnum(59)},
        {"glpat-", m.base64url(20)},
        {"xoxb-", m.of("0123456789", 12) + "-" + m.of("0123456789", 13) + "-" + m.alnum(24)},
        {"sk_live_", m.alnum(24)},
        {"rk_live_", m.alnum(24)},
        {"AKIA", m.of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16)},
        {"AIza", m.base64url(35)},
        {"npm_", m.alnum(36)},
        {"pypi-AgEIcHlwaS5vcmc", m.base64url(60)},
        {"hf_", m.alnum(34)},
        {"sk-proj-", m.base64url(48)},
        {"sk-ant-api03-", m.base64url(80)},
        {"SG.", m.base64url(22) + "." + m.base64url(43)},
        {"SK", m.lower_hex(32)},
        {"shpat_", m.lower_hex(32)},
        {"dop_v1_", m.lower_hex(64)},
        {"dp.pt.", m.alnum(43)},
        {"dapi", m.lower_hex(32)},
        {"glsa_", m.alnum(32) + "_" + m.lower_hex(8)},
        {"lin_api_", m.alnum(40)},
        {"gsk_", m.alnum(52)},
        {"hvs.", m.base64url(24)},
        {"GOCSPX-", m.base64url(28)},
    };
    for (const auto& [prefix, body] : tokens) {
      const std::string token = prefix + body;
      add("documented token prefix", m.one_of<std::string>({"export X=", "using ", "key: ", "\"k\": \""}) + token,
          {token});
    }
    // Credentials in standard files.
    add("standard file", "machine api.example.com login deploy password " + pw, {pw});
    add("standard file", "db.internal:5432:app:app_user:" + pw, {pw});
    const std::string auth = m.base64(24) + "==";
    add("standard file", "{\"auths\": {\"registry.example.com\": {\"auth\": \"" + auth + "\"}}}", {auth});
    const std::string key_data = "LS0t" + m.base64(60);
    add("standard file", "users:\n- name: admin\n  user:\n    client-key-data: " + key_data, {key_data});
    add("standard file", "//registry.npmjs.org/:_authToken=" + m.alnum(8) + pw, {pw});
    add("standard file", "_auth=" + auth, {auth});
    add("standard file", "<server><id>nexus</id><password>" + pw + "</password></server>", {pw});
    add("standard file", "requirepass " + pw, {pw});
    // Command lines.
    add("command line", "tool deploy --password " + pw + " --verbose", {pw});
    add("command line", "docker login -u ci -p " + pw + " registry.example.com", {pw});
    add("command line", "redis-cli -h cache -a " + pw + " ping", {pw});
    add("command line", "sshpass -p '" + pw + "' ssh admin@host", {pw});
    add("command line", "mongosh --host db -u root -p " + pw, {pw});
    const std::string aws_secret = m.base64(40);
    add("command line", "aws configure set aws_secret_access_key " + aws_secret, {aws_secret});
    // SQL, shared access signatures, ODBC.
    add("SQL literal", "CREATE USER 'app'@'%' IDENTIFIED BY '" + pw + "';", {pw});
    add("SQL literal", "ALTER ROLE app WITH LOGIN PASSWORD '" + pw + "';", {pw});
    const std::string sig = m.base64(30) + "%3D";
    add("SAS signature", "https://acct.blob.core.windows.net/c/x?sv=2022-11-02&sp=r&sig=" + sig, {sig});
    add("ODBC password", "Driver={ODBC Driver 18};Server=db;Uid=app;Pwd=" + pw + ";Encrypt=yes", {pw});
  }
  return out;
}

// Lines of ordinary code and text that hold no secret, by family: what the project's own rules
// must leave as written.
inline std::vector<SecretSampleLine> ordinary_samples(unsigned seed, std::size_t per_form = 3) {
  SampleMaker m(seed);
  std::vector<SecretSampleLine> out;
  auto add = [&](const std::string& family, std::string text) { out.push_back({family, std::move(text), {}}); };
  for (std::size_t i = 0; i < per_form; ++i) {
    const std::string n = std::to_string(1 + m.index(99999));
    add("number under a token or pass name", "max_token=" + n);
    add("number under a token or pass name", "page_token = " + std::to_string(m.index(50)));
    add("number under a token or pass name", "{\"pass\": " + n + ", \"fail\": 0, \"skip\": 2}");
    add("number under a token or pass name", "PASS = " + std::to_string(m.index(2)));
    add("number under a token or pass name", "    eos_token: " + n + ",");
    add("special token",
        m.one_of<std::string>({"pad", "mask", "eos", "bos", "cls", "sep", "unk"}) + "_token = \"" +
            m.one_of<std::string>({"<pad>", "[MASK]", "</s>", "<s>", "<|endoftext|>", "[CLS]", "<unk>"}) + "\"");
    add("special token", "tokenizer.pad_token = '[PAD]'");
    add("lexer constant", "EOF_TOKEN = \"EOF\"");
    add("lexer constant", "IDENT_TOKEN = 'IDENT'");
    add("lexer constant", "LPAREN_TOKEN = \"(\"");
    add("lexer constant", "ARROW_TOKEN: \"=>\",");
    add("object path under a key", "storage_key = \"uploads/" + n + "/report.pdf\"");
    add("object path under a key", "storage_key: avatars/u" + n + "/profile.png");
    add("prompt string", "secret = input(\"Client secret: \")");
    add("prompt string", "pw = getpass.getpass('Password: ')");
    add("prompt string", "print(\"token:\", token_id, \"expires\", when)");
    add("prompt string", "read -r -p \"DB password: \" DB_PASSWORD");
    add("typed parameter", "async function login(user: string, token: string): Promise<Session> {");
    add("typed parameter", "  refresh(refreshToken: string): Promise<void>;");
    add("typed parameter", "const check = (password: string) => password.length > 8;");
    add("ARN", "arn:aws:secretsmanager:us-east-1:" + m.of("0123456789", 12) + ":secret:prod/db-" + m.alnum(6));
    add("ARN", "Resource: arn:aws:secretsmanager:eu-west-1:123456789012:secret:app/api-key-AbCdEf");
  }
  return out;
}

}  // namespace mnera::test
