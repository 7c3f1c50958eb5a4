#include "common/secrets.h"

#include <algorithm>
#include <cctype>

#include "common/secret_rules.h"

namespace mnera {
namespace {

// A word starts where no word character (Unicode letter or digit, or "_") precedes; a run
// ends at a word end when its last character is a word character and the next one is not.
#define WORD_START R"((?<!\w))"
#define WORD_END R"((?<=\w)(?!\w))"

// Name (any case), separator and optional opening quote of an assignment, kept as group 1;
// the value runs to the next quote or white space.
#define ASSIGNMENT(name) WORD_START "((?i:" name R"()\s*[:=]\s*["']?)[^'"\s]+)"

const std::vector<SecretRule>& standard_rules() {
  static const std::vector<SecretRule> rules = [] {
    std::vector<SecretRule> list;
    // Vendor secret keys: the "sk-" prefix is matched as written (lower case only).
    list.emplace_back("vendor_secret_key", "", "", WORD_START "sk-[A-Za-z0-9_-]{8,}" WORD_END, "[REDACTED]",
                      std::vector<SecretSample>{}, std::vector<std::string_view>{});
    list.emplace_back("bearer_token", "", "", WORD_START R"(((?i:bearer)\s+)[A-Za-z0-9._-]{8,})" WORD_END,
                      "$1[REDACTED]", std::vector<SecretSample>{}, std::vector<std::string_view>{});
    list.emplace_back("api_key_assignment", "", "", ASSIGNMENT("api[_-]?key"), "$1[REDACTED]",
                      std::vector<SecretSample>{}, std::vector<std::string_view>{});
    list.emplace_back("token_assignment", "", "", ASSIGNMENT("token"), "$1[REDACTED]", std::vector<SecretSample>{},
                      std::vector<std::string_view>{});
    list.emplace_back("password_assignment", "", "", ASSIGNMENT("password"), "$1[REDACTED]",
                      std::vector<SecretSample>{}, std::vector<std::string_view>{});
    return list;
  }();
  return rules;
}

const std::vector<SecretRule>& project_rules() {
  static const std::vector<SecretRule> rules = [] {
    std::vector<SecretRule> list;
    list.emplace_back(
        "aws_access_key_id",
        "AWS access key ids: \"AKIA\" (long-term) or \"ASIA\" (temporary) and 16 capitals or digits",
        "https://docs.aws.amazon.com/IAM/latest/UserGuide/reference_identifiers.html#identifiers-unique-ids",
        WORD_START "(?:AKIA|ASIA)[A-Z0-9]{16}" WORD_END, "[REDACTED]",
        std::vector<SecretSample>{
            {"aws_access_key_id = AKIAIOSFODNN7EXAMPLE in the file", "aws_access_key_id = [REDACTED] in the file"},
            {"ASIAABCDEFGHIJKLMNOP", "[REDACTED]"}},
        std::vector<std::string_view>{"AKIAIOSFODNN7EXAMPL", "XAKIAIOSFODNN7EXAMPLE"});
    list.emplace_back(
        "github_token",
        "GitHub tokens: ghp_ (personal), gho_ (OAuth), ghu_ (user-to-server), ghs_ (server-to-server), ghr_ "
        "(refresh) and 30 or more letters and digits; github_pat_ (fine-grained personal)",
        "https://github.blog/changelog/2021-03-31-authentication-token-format-updates-are-generally-available/",
        WORD_START "(?:gh[posur]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,})" WORD_END, "[REDACTED]",
        std::vector<SecretSample>{
            {"GITHUB_TOKEN=ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "GITHUB_TOKEN=[REDACTED]"},
            {"gho_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb ghs_cccccccccccccccccccccccccccccccccccc "
             "ghu_dddddddddddddddddddddddddddddddddddd",
             "[REDACTED] [REDACTED] [REDACTED]"},
            {"refresh_token: ghr_1B4a2e77838347a7E420ce178F2E7c6912E169246c34E1ccbF66C46812d16D5B1A9Dc86A1498",
             "refresh_token: [REDACTED]"},
            {"use github_pat_11ABCDEFG0_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx now",
             "use [REDACTED] now"}},
        std::vector<std::string_view>{"ghp_short and gho_ are prefixes", "the ghr_ prefix",
                                      "xghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
    list.emplace_back(
        "pem_private_key",
        "PEM private key blocks: \"-----BEGIN \", words of capitals, \"PRIVATE KEY-----\", through the matching END "
        "line (or the end of a text that cuts the block off)",
        "https://www.rfc-editor.org/rfc/rfc7468#section-10", private_key_blocks,
        std::vector<SecretSample>{
            {"key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAAAA==\n-----END RSA PRIVATE KEY-----\ndone",
             "key:\n[REDACTED]\ndone"},
            {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----", "[REDACTED]"},
            {"-----BEGIN PRIVATE KEY-----\nMIIEvQ\nmore", "[REDACTED]"},
            {"-----BEGIN ENCRYPTED RSA PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\nafter", "[REDACTED]\nafter"}},
        std::vector<std::string_view>{"-----BEGIN PUBLIC KEY-----\nMIIBIj\n-----END PUBLIC KEY-----",
                                      "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"});
    list.emplace_back(
        "pgp_private_key_block",
        "OpenPGP armored private keys: \"-----BEGIN PGP PRIVATE KEY BLOCK-----\" through its END line (or the end "
        "of the text)",
        "https://www.rfc-editor.org/rfc/rfc4880#section-6.2", pgp_private_key_blocks,
        std::vector<SecretSample>{
            {"gpg --export-secret-keys -a:\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGX1\n=Ab3d\n"
             "-----END PGP PRIVATE KEY BLOCK-----\nthen import it",
             "gpg --export-secret-keys -a:\n[REDACTED]\nthen import it"},
            {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\n\nlQOYBGX1", "[REDACTED]"}},
        std::vector<std::string_view>{
            "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQINBGX\n-----END PGP PUBLIC KEY BLOCK-----",
            "-----BEGIN PGP SIGNATURE-----\niQIz\n-----END PGP SIGNATURE-----"});
    list.emplace_back(
        "putty_private_key",
        "PuTTY private key files: \"PuTTY-User-Key-File-<version>: <algorithm>\" through the \"Private-MAC:\" line "
        "(or the end of the text)",
        "https://tartarus.org/~simon/putty-snapshots/htmldoc/AppendixC.html", putty_private_keys,
        std::vector<SecretSample>{
            {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: eddsa-key-20240101\nPublic-Lines: 2\n"
             "AAAAC3NzaC1lZDI1NTE5AAAAIBn\nq3y\nPrivate-Lines: 1\nAAAAIGd0\nPrivate-MAC: 7d1e0cfa3c9b\nnext line",
             "[REDACTED]\nnext line"},
            {"PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\nPrivate-Lines: 1\nAAAAgQ", "[REDACTED]"}},
        std::vector<std::string_view>{"the file starts with PuTTY-User-Key-File-3 and a colon",
                                      "PuTTY-User-Key-File-: ssh-rsa"});
    list.emplace_back(
        "slack_token",
        "Slack tokens: \"xox\", a letter and \"-\" (bot, user, configuration and the like), or app-level \"xapp-\" "
        "with its number, then 10 or more letters, digits and hyphens",
        "https://docs.slack.dev/authentication/tokens",
        R"((?<![\w-])(?:xox[a-z]-[A-Za-z0-9-]{10,}|xapp-[0-9]++-[A-Za-z0-9-]{10,}))" WORD_END, "[REDACTED]",
        std::vector<SecretSample>{
            {"SLACK=xoxb-1234567890-abcdefghij", "SLACK=[REDACTED]"},
            {"xoxp-12345-67890-abcdef", "[REDACTED]"},
            {"SLACK_APP_TOKEN=xapp-1-A0123456789-1234567890123-0a1b2c3d4e5f", "SLACK_APP_TOKEN=[REDACTED]"}},
        std::vector<std::string_view>{"xoxb-123", "xapp-token", "xapp-1-short"});
    list.emplace_back(
        "gitlab_token",
        "GitLab tokens by their documented prefixes (glpat- personal, project and group access tokens, gldt- deploy, "
        "glrt- runner, glptt- pipeline trigger, glcbt- CI/CD job, glft- feed, glimt- incoming mail, glagent- agent, "
        "gloas- OAuth application secret, glsoat- service account) and 20 or more token characters",
        "https://docs.gitlab.com/security/tokens/#token-prefixes",
        R"((?<![\w-])gl(?:pat|dt|rt|ptt|cbt|ft|imt|agent|oas|soat)-[A-Za-z0-9_-]{20,}+(?:\.[A-Za-z0-9_-]++)*+)",
        "[REDACTED]",
        std::vector<SecretSample>{
            {"GITLAB_PAT=glpat-abcdefghij0123456789", "GITLAB_PAT=[REDACTED]"},
            {"deploy token gldt-Zx9Yw8Vu7Ts6Rq5Po4Nm and runner glrt-t1_Ab2Cd3Ef4Gh5Ij6Kl7Mn",
             "deploy token [REDACTED] and runner [REDACTED]"},
            {"glpat-Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8.01.0w1x2y3z4 expires soon", "[REDACTED] expires soon"}},
        std::vector<std::string_view>{"glpat-short", "the glpat- prefix", "xglpat-abcdefghij0123456789"});
    list.emplace_back(
        "npm_token", "npm access tokens: \"npm_\" and 36 letters and digits",
        "https://github.blog/2021-09-23-announcing-npms-new-access-token-format/",
        R"((?<![\w-])npm_[A-Za-z0-9]{36}(?![A-Za-z0-9_]))", "[REDACTED]",
        std::vector<SecretSample>{{"//registry.npmjs.org/:_authToken=npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
                                   "//registry.npmjs.org/:_authToken=[REDACTED]"}},
        std::vector<std::string_view>{"npm_config_registry=https://registry.npmjs.org/", "npm_package_version",
                                      "npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_suffix"});
    list.emplace_back(
        "huggingface_token", "Hugging Face user access tokens: \"hf_\" and 30 or more letters and digits",
        "https://huggingface.co/docs/hub/security-tokens", R"((?<![\w-])hf_[A-Za-z0-9]{30,}+(?![\w-]))", "[REDACTED]",
        std::vector<SecretSample>{{"HF_TOKEN=hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567", "HF_TOKEN=[REDACTED]"},
                                  {"huggingface-cli login --token hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567",
                                   "huggingface-cli login --token [REDACTED]"}},
        std::vector<std::string_view>{"hf_hub_download(repo_id)", "hf_transfer", "hf_short"});
    list.emplace_back(
        "sendgrid_api_key",
        "Twilio SendGrid API keys: 69 characters, \"SG.\", 22 key characters, \".\", 43 key characters",
        "https://www.twilio.com/docs/sendgrid/ui/account-and-settings/api-keys",
        R"((?<![\w.-])SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}(?![A-Za-z0-9_-]))", "[REDACTED]",
        std::vector<SecretSample>{
            {"SENDGRID_API_KEY=SG.abcdefghijABCDEFGHIJ12.abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456",
             "SENDGRID_API_KEY=[REDACTED]"}},
        std::vector<std::string_view>{"SG.example", "SG.abc.def",
                                      "mySG.abcdefghijABCDEFGHIJ12.abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456"});
    list.emplace_back(
        "stripe_secret_key",
        "Stripe secret and restricted keys, live and test: sk_ or rk_, live_ or test_, 10 or more letters and digits",
        "https://docs.stripe.com/keys", WORD_START "[rs]k_(?:live|test)_[A-Za-z0-9]{10,}" WORD_END, "[REDACTED]",
        std::vector<SecretSample>{
            {"STRIPE_KEY=sk_live_4eC39HqLyjWDarjtT1zdp7dc", "STRIPE_KEY=[REDACTED]"},
            {"rk_live_51HxYzAbCdEfGhIjKl and sk_test_4eC39HqLyjWDarjtT1zdp7dc", "[REDACTED] and [REDACTED]"}},
        std::vector<std::string_view>{"pk_live_4eC39HqLyjWDarjtT1zdp7dc", "sk_live_ and sk_test_abc",
                                      "mysk_live_4eC39HqLyjWDarjtT1zdp7dc"});
    list.emplace_back(
        "vault_token", "HashiCorp Vault service (hvs.) and batch (hvb.) tokens with 20 or more token characters",
        "https://developer.hashicorp.com/vault/docs/concepts/tokens#token-prefixes",
        WORD_START R"(hv[sb]\.[A-Za-z0-9_-]{20,})" WORD_END, "[REDACTED]",
        std::vector<SecretSample>{
            {"VAULT_TOKEN=hvs.CAESIJlU0Kq3rNxVWaTZlf3eFnmSRbcLsYY3Fz0qIRZ3rHXZGh4KHGh2cy5", "VAULT_TOKEN=[REDACTED]"},
            {"use hvb.AAAAAQKHeqxmAVw4mF2AelqHmkTWOdfBhPb7 now", "use [REDACTED] now"}},
        std::vector<std::string_view>{"hvs. and hvb.short"});
    list.emplace_back("google_api_key", "Google API keys: \"AIza\" and 35 key characters",
                      "https://cloud.google.com/docs/authentication/api-keys",
                      WORD_START "AIza[A-Za-z0-9_-]{35}(?![A-Za-z0-9_-])", "[REDACTED]",
                      std::vector<SecretSample>{{"key=AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY&x", "key=[REDACTED]&x"}},
                      std::vector<std::string_view>{"AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBW",
                                                    "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWYZ"});
    list.emplace_back(
        "documented_token_prefix",
        "Tokens and keys by their documented prefixes and lengths: PyPI (pypi-AgEIcHlwaS5vcmc and 50 or more "
        "base64url characters), DigitalOcean (dop_v1_, doo_v1_, dor_v1_ and 64 hex digits), Doppler (dp.pt., dp.st., "
        "dp.sa., dp.ct., dp.scim., dp.audit., an optional name and 40 or more letters and digits), Databricks (dapi "
        "and 32 hex digits), Shopify (shpat_, shpca_, shppa_, shpss_ and 32 hex digits), Twilio API keys (SK and 32 "
        "hex digits), Postman (PMAK-, 24 and 34 hex digits), Linear (lin_api_ and 40), Pulumi (pul- and 40 hex "
        "digits), Supabase (sbp_ and 40 hex digits), PlanetScale (pscale_tkn_, pscale_pw_, pscale_oauth_), Sentry "
        "(sntrys_, sntryu_), Grafana (glsa_, glc_), New Relic (NRAK-), Heroku (HRKU-), Figma (figd_), Notion (ntn_), "
        "Atlassian (ATATT3); model services: Anthropic (sk-ant-), Groq (gsk_ and 52), Replicate (r8_ and 37), "
        "Perplexity (pplx- and 48), xAI (xai- and 80), OpenAI's sk- keys being the standard pattern's; Google OAuth "
        "access tokens (ya29.) and client secrets (GOCSPX- and 28); age secret keys (AGE-SECRET-KEY-1 and 58 Bech32 "
        "characters)",
        "https://docs.pypi.org/trusted-publishers/ https://docs.digitalocean.com/reference/api/create-personal-access-"
        "token/ https://docs.doppler.com/docs/service-tokens https://docs.databricks.com/en/dev-tools/auth/pat.html "
        "https://shopify.dev/docs/apps/build/authentication-authorization/access-tokens "
        "https://www.twilio.com/docs/iam/api-keys https://learning.postman.com/docs/developer/postman-api/"
        "authentication/ https://linear.app/developers/graphql https://www.pulumi.com/docs/pulumi-cloud/access-"
        "management/access-tokens/ https://supabase.com/docs/reference/api/introduction "
        "https://planetscale.com/docs/concepts/service-tokens https://docs.sentry.io/account/auth-tokens/ "
        "https://grafana.com/docs/grafana/latest/administration/service-accounts/ "
        "https://docs.newrelic.com/docs/apis/intro-apis/new-relic-api-keys/ "
        "https://devcenter.heroku.com/articles/authentication https://www.figma.com/developers/api#access-tokens "
        "https://developers.notion.com/docs/authorization https://support.atlassian.com/atlassian-account/docs/"
        "manage-api-tokens-for-your-atlassian-account/ "
        "https://docs.anthropic.com/en/api/getting-started https://console.groq.com/docs/api-keys "
        "https://replicate.com/docs/topics/security/api-tokens https://docs.perplexity.ai/guides/getting-started "
        "https://docs.x.ai/docs/overview "
        "https://developers.google.com/identity/protocols/oauth2 "
        "https://github.com/C2SP/C2SP/blob/main/age.md#x25519-recipient-type",
        R"((?<![\w.-])(?:pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,}+|do[opr]_v1_[a-f0-9]{64}|dp\.(?:pt|st|sa|ct|scim|audit)\.(?:[A-Za-z0-9_-]{1,40}\.)?[A-Za-z0-9]{40,}+|dapi[a-f0-9]{32}(?:-[0-9])?|shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}|SK[0-9a-f]{32}|PMAK-[a-f0-9]{24}-[a-f0-9]{34}|lin_api_[A-Za-z0-9]{40}|pul-[a-f0-9]{40}|sbp_[a-f0-9]{40}|pscale_(?:tkn|pw|oauth)_[A-Za-z0-9_.-]{32,}+|sntrys_eyJ[A-Za-z0-9+/=_-]{40,}+|sntryu_[a-f0-9]{64}|glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}|glc_[A-Za-z0-9+/]{32,}+={0,2}|NRAK-[A-Z0-9]{27}|HRKU-[A-Za-z0-9_-]{36,}+|figd_[A-Za-z0-9_-]{40,}+|ntn_[A-Za-z0-9]{40,}+|ATATT3[A-Za-z0-9_=-]{100,}+|sk-ant-[A-Za-z0-9_-]{20,}+|gsk_[A-Za-z0-9]{52}|r8_[A-Za-z0-9]{37}|pplx-[A-Za-z0-9]{48}|xai-[A-Za-z0-9]{80}|ya29\.[A-Za-z0-9_-]{20,}+|GOCSPX-[A-Za-z0-9_-]{28}|AGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58})(?![A-Za-z0-9_-]))",
        "[REDACTED]",
        std::vector<SecretSample>{
            {"TWINE_PASSWORD pypi-AgEIcHlwaS5vcmcCJGQ3ZmE0ZTJhLTk4ZWUtNDk1Yy1hYjA1LTdkY2Y0ZTNlYjYwMQACKlsz",
             "TWINE_PASSWORD [REDACTED]"},
            {"doctl auth init -t dop_v1_4f9c2b7e1d3a5f8c0b6e9d2a7c4f1b8e3d6a9c2f5b8e1d4a7c0f3b6e9d2a5c8f",
             "doctl auth init -t [REDACTED]"},
            {"use dp.st.dev.Hq7Rk2Lm9Pn4Wx6Zb8Cd1Fg3Jt5Vy0Qs2Ua4Ec6Ii8Oo in CI and "
             "dapi0f1e2d3c4b5a69788796a5b4c3d2e1f0-2",
             "use [REDACTED] in CI and [REDACTED]"},
            {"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 SK0123456789abcdef0123456789abcdef", "[REDACTED] [REDACTED]"},
            {"PMAK-64c0ffee0123456789abcdef-0123456789abcdef0123456789abcdef01 "
             "lin_api_Q2w3E4r5T6y7U8i9O0p1A2s3D4f5G6h7J8k9L0z1",
             "[REDACTED] [REDACTED]"},
            {"glsa_Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0Fe_0a1b2c3d NRAK-ABCDEFGHIJKLMNOPQRSTUVWXYZ0",
             "[REDACTED] [REDACTED]"},
            {"FIGMA=figd_Xk2mP9qR4sT7vW1yZ3bC5dF8gH0jK6lN2pQ4rS7tU9vW", "FIGMA=[REDACTED]"},
            {"GROQ_API_KEY gsk_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", "GROQ_API_KEY [REDACTED]"},
            {"r8_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789a and pplx-0123456789abcdef0123456789abcdef0123456789abcdef",
             "[REDACTED] and [REDACTED]"},
            {"Authorization: OAuth ya29.a0AfB_byC1d2E3f4G5h6I7j8K9l0M", "Authorization: OAuth [REDACTED]"},
            {"client_secret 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", "client_secret [REDACTED]"},
            {"# created: 2024-01-01\nAGE-SECRET-KEY-1QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7LQQQQPZRY9X8GF2TVDW0S3JN54K",
             "# created: 2024-01-01\n[REDACTED]"}},
        std::vector<std::string_view>{"pypi-AgEIcHlwaS5vcmc",
                                      "dop_v1_short",
                                      "dp.pt.",
                                      "dapi_client",
                                      "SKU0123456789abcdef0123456789abcdef",
                                      "shpat_ is the prefix",
                                      "PMAK-",
                                      "lin_api_",
                                      "pul-request",
                                      "sbp_",
                                      "glc_",
                                      "ntn_short",
                                      "ATATT3 tokens are long",
                                      "gsk_short",
                                      "r8_",
                                      "pplx-api",
                                      "xai-grok",
                                      "sk-ant-",
                                      "ya29.short",
                                      "GOCSPX-",
                                      "AGE-SECRET-KEY-1 is the prefix"},
        std::vector<std::string_view>{
            "pypi-",  "dop_",    "doo_",    "dor_",  "dp.",   "dapi", "shp",   "SK",      "PMAK-",           "lin_api_",
            "pul-",   "sbp_",    "pscale_", "sntry", "glsa_", "glc_", "NRAK-", "HRKU-",   "figd_",           "ntn_",
            "ATATT3", "sk-ant-", "gsk_",    "r8_",   "pplx-", "xai-", "ya29.", "GOCSPX-", "AGE-SECRET-KEY-1"});
    list.emplace_back(
        "json_web_token",
        "JSON Web Tokens in compact form: a base64url header that opens a JSON object (\"eyJ\"), \".\", a base64url "
        "payload, \".\" and a signature (empty when unsecured)",
        "https://www.rfc-editor.org/rfc/rfc7519#section-3",
        R"((?<![\w-])eyJ[A-Za-z0-9_-]{8,}+\.[A-Za-z0-9_-]{8,}+\.[A-Za-z0-9_-]*+(?![\w-]))", "[REDACTED]",
        std::vector<SecretSample>{
            {"cookie session=eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLTQyIn0.c2lnbmF0dXJlLW9mLXRoZQ; "
             "Path=/",
             "cookie session=[REDACTED]; Path=/"},
            {"unsigned eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0. here", "unsigned [REDACTED] here"}},
        std::vector<std::string_view>{"eyJhbGciOiJIUzI1NiJ9", "eyJ.eyJ.x",
                                      "abceyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln"});
    list.emplace_back(
        "basic_authorization",
        "HTTP Basic credentials: an Authorization or Proxy-Authorization header (as a header line, a JSON member or "
        "an assignment) whose value is \"Basic\" and a base64 user-id and password",
        "https://www.rfc-editor.org/rfc/rfc7617#section-2",
        R"((?i)((?<![\w-])(?:proxy-)?authorization["']?\h*+[:=]\h*+["']?\h*+basic\h++)[A-Za-z0-9+/]{4,}+={0,2}(?![A-Za-z0-9+/=]))",
        "$1[REDACTED]",
        std::vector<SecretSample>{
            {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [REDACTED]"},
            {"curl -H 'authorization: basic YWxhZGRpbjpvcGVuc2VzYW1l' https://x",
             "curl -H 'authorization: basic [REDACTED]' https://x"},
            {"{\"Authorization\": \"Basic dXNlcjpwYXNz\"}", "{\"Authorization\": \"Basic [REDACTED]\"}"}},
        std::vector<std::string_view>{"Basic authentication is enabled",
                                      "headers[\"Authorization\"] = \"Basic \" + encoded", "Authorization: Basic"});
    list.emplace_back(
        "slack_webhook_url",
        "Slack incoming webhook URLs: the path after https://hooks.slack.com/services/ (also workflows/, triggers/)",
        "https://api.slack.com/messaging/webhooks",
        R"((https://hooks\.slack\.com/(?:services|workflows|triggers)/)[A-Za-z0-9_/-]{20,}+)", "$1[REDACTED]",
        std::vector<SecretSample>{
            {"SLACK_WEBHOOK_URL=https://hooks.slack.com/services/T0123ABCD/B0123ABCD/aBcDeFgHiJkLmNoPqRsTuVwX",
             "SLACK_WEBHOOK_URL=https://hooks.slack.com/services/[REDACTED]"}},
        std::vector<std::string_view>{"https://hooks.slack.com/services/",
                                      "see https://api.slack.com/messaging/webhooks",
                                      "https://hooks.slack.com/services/..."});
    list.emplace_back(
        "discord_webhook_url",
        "Discord webhook URLs: the token after https://discord.com/api/webhooks/<id>/ (also discordapp.com, ptb., "
        "canary. and versioned API paths)",
        "https://discord.com/developers/docs/resources/webhook#execute-webhook",
        R"((https://(?:(?:ptb|canary)\.)?discord(?:app)?\.com/api/(?:v[0-9]+/)?webhooks/[0-9]{5,}+/)[A-Za-z0-9_-]{20,}+)",
        "$1[REDACTED]",
        std::vector<SecretSample>{
            {"https://discord.com/api/webhooks/123456789012345678/AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcdefghij",
             "https://discord.com/api/webhooks/123456789012345678/[REDACTED]"},
            {"POST https://discordapp.com/api/v10/webhooks/318821398619357185/czD2ExfFEHWLC0rONDOX5boZShaj6iU6",
             "POST https://discordapp.com/api/v10/webhooks/318821398619357185/[REDACTED]"}},
        std::vector<std::string_view>{"https://discord.com/api/webhooks/{webhook.id}/{webhook.token}",
                                      "https://discord.com/developers/docs/resources/webhook"});
    list.emplace_back(
        "azure_account_key",
        "Azure connection strings: the base64 value of AccountKey= (storage accounts) and SharedAccessKey= (Service "
        "Bus, Event Hubs)",
        "https://learn.microsoft.com/en-us/azure/storage/common/storage-configure-connection-string",
        R"(((?<![\w-])(?:AccountKey|SharedAccessKey)=)[A-Za-z0-9+/]{20,}+={0,2})", "$1[REDACTED]",
        std::vector<SecretSample>{
            {"DefaultEndpointsProtocol=https;AccountName=devstore;AccountKey=YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo0MjQy=="
             ";"
             "EndpointSuffix=core.windows.net",
             "DefaultEndpointsProtocol=https;AccountName=devstore;AccountKey=[REDACTED];EndpointSuffix=core.windows."
             "net"},
            {"Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=RootManageSharedAccessKey;"
             "SharedAccessKey=abcdEFGHijklMNOPqrstUVWXyz0123456789+/AB=",
             "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=RootManageSharedAccessKey;"
             "SharedAccessKey=[REDACTED]"}},
        std::vector<std::string_view>{"AccountName=devstore;AccountKey=;EndpointSuffix=core.windows.net",
                                      "UseDevelopmentStorage=true"});
    list.emplace_back(
        "mysql_password_option",
        "The password of MySQL and MariaDB client programs given as the short option joined to its value (-pVALUE); "
        "-p alone asks for it, and a word after a blank is the database",
        "https://dev.mysql.com/doc/refman/8.0/en/command-line-options.html", mysql_password_options,
        std::vector<SecretSample>{
            {"mysql -h db.internal -u app -pS3cr3t-pw app_db", "mysql -h db.internal -u app -p[REDACTED] app_db"},
            {"mysqldump -uroot -p'p@ss word' shop > shop.sql", "mysqldump -uroot -p'[REDACTED]' shop > shop.sql"},
            {"docker exec -i db mariadb -uroot -pexample < dump.sql",
             "docker exec -i db mariadb -uroot -p[REDACTED] < dump.sql"}},
        std::vector<std::string_view>{"mysql -u root -p app_db", "mysql -h db -P 3306 -u app",
                                      "ps -p 1234; grep -pattern file", "mysql -u app -p\"$MYSQL_PASSWORD\" app_db"});
    list.emplace_back(
        "curl_user_password",
        "The password part of curl's -u/--user (and -U/--proxy-user) user:password; a user without \":\" makes curl "
        "ask",
        "https://curl.se/docs/manpage.html#-u", curl_user_passwords,
        std::vector<SecretSample>{{"curl -u deploy:Pw9xQ2vL7 https://api.example.com/v1",
                                   "curl -u deploy:[REDACTED] https://api.example.com/v1"},
                                  {"curl -sSfu 'ci-bot:hunter2' https://x", "curl -sSfu 'ci-bot:[REDACTED]' https://x"},
                                  {"curl --user=admin:s3cret https://x", "curl --user=admin:[REDACTED] https://x"}},
        std::vector<std::string_view>{
            "curl -u deploy https://x", "curl -u \"$CI_USER:$CI_PASSWORD\" https://x",
            "curl -X POST -H 'Content-Type: application/json' -d '{\"user\":\"a\"}' https://x",
            "curl -fsSL https://get.example.com | sh"});
    list.emplace_back(
        "url_password",
        "The password of a URL's user information (scheme://user:password@host), through the last \"@\" before the "
        "path (a \"#\" in it included, as pasted); a shell reference in its place stays",
        "https://www.rfc-editor.org/rfc/rfc3986#section-3.2.1", url_passwords,
        std::vector<SecretSample>{{"DATABASE_URL=postgresql://user:S3cr3t@db.internal:5432/app",
                                   "DATABASE_URL=postgresql://user:[REDACTED]@db.internal:5432/app"},
                                  {"postgres://a:p1@h mongodb+srv://d:p4@cluster0.example.net/x redis://:p5@h:6379/0",
                                   "postgres://a:[REDACTED]@h mongodb+srv://d:[REDACTED]@cluster0.example.net/x "
                                   "redis://:[REDACTED]@h:6379/0"},
                                  {"postgresql://user:p@ss:w0rd@host/db", "postgresql://user:[REDACTED]@host/db"},
                                  {"git clone https://deploy:Pw9xQ2vL7mK3@git.internal/app.git",
                                   "git clone https://deploy:[REDACTED]@git.internal/app.git"},
                                  {"amqp://app:pa#ss9@mq:5672/vhost", "amqp://app:[REDACTED]@mq:5672/vhost"}},
        std::vector<std::string_view>{"postgresql://user@host/db and redis://host:6379/0",
                                      "git clone \"https://oauth2:${GITLAB_TOKEN}@gitlab.example.com/g/app.git\"",
                                      "redis://default:$REDIS_PASSWORD@cache:6379",
                                      "postgresql://host:5432/db?user=a@b", "https://example.com:8443/users/@me"});
    list.emplace_back(
        "netrc_password",
        "The password of a .netrc entry: \"password\" and its value after a machine, login or account token and its "
        "value (on the same line or the lines before)",
        "https://www.gnu.org/software/inetutils/manual/html_node/The-_002enetrc-file.html",
        R"(((?<![\w-])(?:machine|login|account)\h++\S++\s++(?:(?:login|account)\h++\S++\s++)?password\h++)(?![$\[])\S++)",
        "$1[REDACTED]",
        std::vector<SecretSample>{{"machine api.example.com login deploy password Xq9-vT2mLk",
                                   "machine api.example.com login deploy password [REDACTED]"},
                                  {"machine git.internal\n  login ci\n  password s3cr3t!\n",
                                   "machine git.internal\n  login ci\n  password [REDACTED]\n"}},
        std::vector<std::string_view>{"machine example.com login deploy", "forgot my password again",
                                      "login deploy password $NETRC_PASSWORD"});
    list.emplace_back(
        "pgpass_password",
        "The password field of a .pgpass line: hostname:port:database:username:password, the port digits or \"*\"",
        "https://www.postgresql.org/docs/current/libpq-pgpass.html",
        R"((?m)^((?=[^:\n]*?[A-Za-z*])(?:[^:\s\\]|\\.)++:(?:[0-9]++|\*):(?:[^:\s\\]|\\.)++:(?:[^:\s\\]|\\.)++:)(?!\$)[^\s]++$)",
        "$1[REDACTED]",
        std::vector<SecretSample>{
            {"db.internal:5432:app:app_user:Nq8!zR2v", "db.internal:5432:app:app_user:[REDACTED]"},
            {"localhost:*:*:postgres:pa:ss\n*:5432:*:report:r3p0rt",
             "localhost:*:*:postgres:[REDACTED]\n*:5432:*:report:[REDACTED]"}},
        std::vector<std::string_view>{"12:30:45:00:01", "host:5432:db:user:", "a:b:c:d:e"});
    list.emplace_back(
        "docker_config_auth", "The \"auth\" member of Docker's config.json auths: base64 of user:password",
        "https://docs.docker.com/reference/cli/docker/login/#credential-stores",
        R"(("auth"\h*+:\h*+")[A-Za-z0-9+/]{8,}+={0,2}(?="))", "$1[REDACTED]",
        std::vector<SecretSample>{{"{\"auths\": {\"registry.example.com\": {\"auth\": \"ZGVwbG95OnMzY3IzdA==\"}}}",
                                   "{\"auths\": {\"registry.example.com\": {\"auth\": \"[REDACTED]\"}}}"}},
        std::vector<std::string_view>{"{\"auth\": \"basic\"}", "{\"auth\": true}"});
    list.emplace_back(
        "xml_password_element",
        "The text of a password, passphrase, secret or token element, as in Maven's settings.xml "
        "(<password>...</password>); "
        "a property reference (${...}) stays",
        "https://maven.apache.org/settings.html#servers",
        R"((<(password|passphrase|secret|token|apiKey|accessToken|clientSecret)>)(?!\$\{)[^<\n]++(?=</\2>))",
        "$1[REDACTED]",
        std::vector<SecretSample>{
            {"<server><id>nexus</id><username>ci</username><password>n3xus-Pw</password></server>",
             "<server><id>nexus</id><username>ci</username><password>[REDACTED]</password></server>"}},
        std::vector<std::string_view>{"<password>${env.NEXUS_PASSWORD}</password>", "<password/>",
                                      "<passwordPolicy>strict</passwordPolicy>"});
    list.emplace_back(
        "redis_requirepass", "The password of Redis configuration directives requirepass and masterauth",
        "https://redis.io/docs/latest/operate/oss_and_stack/management/config-file/",
        R"(((?<![\w-])(?:requirepass|masterauth)\h++["']?)(?!\$)[^\s"']++)", "$1[REDACTED]",
        std::vector<SecretSample>{{"requirepass foobared42\nmaxmemory 2gb", "requirepass [REDACTED]\nmaxmemory 2gb"},
                                  {"masterauth \"r3pl1ca\"", "masterauth \"[REDACTED]\""}},
        std::vector<std::string_view>{"# requirepass", "requirepass $REDIS_PASSWORD"});
    list.emplace_back(
        "sql_password_literal",
        "Passwords in SQL statements: the quoted literal after IDENTIFIED BY (MySQL, Oracle; also IDENTIFIED WITH "
        "a plugin BY) or after PASSWORD (PostgreSQL's CREATE and ALTER ROLE)",
        "https://dev.mysql.com/doc/refman/8.0/en/create-user.html "
        "https://www.postgresql.org/docs/current/sql-createrole.html",
        R"(((?<![\w-])(?i:identified(?:\h++with\h++\w++)?\h++by|password)\h++(['"]))(?:(?!\2)[^\n\\])++(?=\2))",
        "$1[REDACTED]",
        std::vector<SecretSample>{
            {"CREATE USER 'app'@'%' IDENTIFIED BY 'Wq7#kP2z';", "CREATE USER 'app'@'%' IDENTIFIED BY '[REDACTED]';"},
            {"ALTER ROLE report WITH LOGIN PASSWORD 'r3p0rt-2024';",
             "ALTER ROLE report WITH LOGIN PASSWORD '[REDACTED]';"},
            {"create user x identified with mysql_native_password by \"pw1\"",
             "create user x identified with mysql_native_password by \"[REDACTED]\""}},
        std::vector<std::string_view>{"ALTER ROLE report PASSWORD NULL;", "IDENTIFIED BY ''", "password reset"});
    list.emplace_back(
        "shared_access_signature", "The signature (sig=) of an Azure shared access signature",
        "https://learn.microsoft.com/en-us/rest/api/storageservices/create-service-sas",
        R"(([?&]sig=)[A-Za-z0-9%+/=]{20,}+)", "$1[REDACTED]",
        std::vector<SecretSample>{
            {"https://acct.blob.core.windows.net/c/"
             "b.txt?sv=2022-11-02&sr=b&sp=r&se=2026-01-01&sig=k4Zt%2B9xQ2mP7vL1nR8sW3yB6dF0hJ5%3D",
             "https://acct.blob.core.windows.net/c/b.txt?sv=2022-11-02&sr=b&sp=r&se=2026-01-01&sig=[REDACTED]"}},
        std::vector<std::string_view>{"?sig=abc", "&sig={signature}"});
    list.emplace_back(
        "odbc_password",
        "The password (Pwd=) of an ODBC connection string, plain or in braces; a path or a reference stays",
        "https://learn.microsoft.com/en-us/sql/connect/odbc/dsn-connection-string-attribute",
        R"(((?<![\w-])(?i:pwd)\h*+=\h*+)(?:\{[^}\n]++\}|(?![/~$])[^;\s"'{]++))", "$1[REDACTED]",
        std::vector<SecretSample>{
            {"Driver={ODBC Driver 18 for SQL Server};Server=db;Uid=app;Pwd=Zx8!qv2L;Encrypt=yes",
             "Driver={ODBC Driver 18 for SQL Server};Server=db;Uid=app;Pwd=[REDACTED];Encrypt=yes"},
            {"UID=sa;PWD={p;w{d};", "UID=sa;PWD=[REDACTED];"}},
        std::vector<std::string_view>{"PWD=/home/app", "cd $PWD", "OLDPWD=/tmp", "PWD=$(pwd)"});
    list.emplace_back(
        "command_line_password",
        "Passwords given on command lines: the word after a long option named for a credential (--password, "
        "--token, --client-secret...); -p of docker, podman, nerdctl, buildah, helm and oras login, of the MongoDB "
        "tools and of sshpass; -a of redis-cli (the value joined to the option or the next word); the value of "
        "aws configure set for a credential name",
        "https://docs.docker.com/reference/cli/docker/login/ https://linux.die.net/man/1/sshpass "
        "https://redis.io/docs/latest/develop/tools/cli/ https://www.mongodb.com/docs/mongodb-shell/reference/options/",
        command_line_passwords,
        std::vector<SecretSample>{
            {"docker login -u ci -p Zq8vK2mW registry.example.com",
             "docker login -u ci -p [REDACTED] registry.example.com"},
            {"sshpass -p 'h0st-Pw' ssh admin@10.0.0.5", "sshpass -p '[REDACTED]' ssh admin@10.0.0.5"},
            {"redis-cli -h cache -a s3cr3t ping", "redis-cli -h cache -a [REDACTED] ping"},
            {"mongosh --host db -u root -p Mg0pw admin", "mongosh --host db -u root -p [REDACTED] admin"},
            {"vault login --token hvx.abc123 && tool --client-secret q8Zr4LmP --verbose",
             "vault login --token [REDACTED] && tool --client-secret [REDACTED] --verbose"},
            {"aws configure set aws_secret_access_key wJalrXUtnFEMI/K7MDENG --profile ci",
             "aws configure set aws_secret_access_key [REDACTED] --profile ci"}},
        std::vector<std::string_view>{"docker run -p 8080:80 nginx", "ssh -p 2222 host", "redis-cli -p 6380 ping",
                                      "docker login -u ci --password-stdin", "tool --password \"$PASSWORD\"",
                                      "psql -h db -p 5432 -U app", "tool --token-file /run/token --verbose",
                                      "cmd --password --next"});
    list.emplace_back(
        "credential_assignment",
        "The literal value (quoted, a number, or a bare run) assigned to a name whose last word names a credential "
        "(DB_PASSWORD, GITHUB_TOKEN, SECRET_KEY, \"access_token\") in env files, shell, YAML, JSON and code; "
        "expressions (calls, subscripts, names, types, references) are no secrets",
        "https://pubs.opengroup.org/onlinepubs/9799919799/utilities/V3_chap02.html#tag_19_09_01 (shell assignments), "
        "https://www.rfc-editor.org/rfc/rfc8259#section-4 (JSON members), "
        "https://yaml.org/spec/1.2.2/#822-block-mappings",
        credential_values,
        std::vector<SecretSample>{
            {"POSTGRES_PASSWORD=example", "POSTGRES_PASSWORD=[REDACTED]"},
            {"DB_PASSWORD=hunter2\nDB_USER=app", "DB_PASSWORD=[REDACTED]\nDB_USER=app"},
            {"export GITHUB_TOKEN=abc123def456", "export GITHUB_TOKEN=[REDACTED]"},
            {"TWILIO_AUTH_TOKEN=f00dfeedbeef", "TWILIO_AUTH_TOKEN=[REDACTED]"},
            {"PGPASSWORD=s3cret psql -h db -U app", "PGPASSWORD=[REDACTED] psql -h db -U app"},
            {"DB_SECRET_PASSWORD=hunter2", "DB_SECRET_PASSWORD=[REDACTED]"},
            {"secret_key=12345678", "secret_key=[REDACTED]"},
            {"DB_PASS=Tr0ub4dor", "DB_PASS=[REDACTED]"},
            {"docker run -e POSTGRES_PASSWORD=example postgres:16",
             "docker run -e POSTGRES_PASSWORD=[REDACTED] postgres:16"},
            {"{\"access_token\": \"ya29.a0AfH6SM\", \"refresh_token\": \"1//0gLs9\", \"db_password\": \"pw\"}",
             "{\"access_token\": \"[REDACTED]\", \"refresh_token\": \"[REDACTED]\", \"db_password\": \"[REDACTED]\"}"},
            {"services:\n  db:\n    environment:\n      POSTGRES_PASSWORD: example\n      MYSQL_ROOT_PASSWORD: secret",
             "services:\n  db:\n    environment:\n      POSTGRES_PASSWORD: [REDACTED]\n      MYSQL_ROOT_PASSWORD: "
             "[REDACTED]"},
            {"SECRET_KEY = \"django-insecure-x9k\"", "SECRET_KEY = \"[REDACTED]\""},
            {"db_password = hunter2 # staging", "db_password = [REDACTED] # staging"},
            {"client_secret=9f8e7d6c5b4a", "client_secret=[REDACTED]"},
            {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\nregion = eu",
             "aws_secret_access_key = [REDACTED]\nregion = eu"},
            {"CLIENT-SECRET: 'abc' JWT_SECRET_KEY=\"xyz\" Secret=s1",
             "CLIENT-SECRET: '[REDACTED]' JWT_SECRET_KEY=\"[REDACTED]\" Secret=[REDACTED]"},
            {"secretAccessKey=def SECRET_KEY_BASE=ghi clientSecret: q8Zr4LmP2wXv9TkB",
             "secretAccessKey=[REDACTED] SECRET_KEY_BASE=[REDACTED] clientSecret: [REDACTED]"},
            {"clientSecret := \"abc\"; 'client_secret' => 'def'",
             "clientSecret := \"[REDACTED]\"; 'client_secret' => '[REDACTED]'"},
            {"client_secret = \"1234\"", "client_secret = \"[REDACTED]\""},
            {"client_secret=12ab", "client_secret=[REDACTED]"},
            {"x.client_secret=abc", "x.client_secret=[REDACTED]"},
            {"{\"password\": \"correct \\\"horse\\\" staple\", \"user\": \"bob\"}",
             "{\"password\": \"[REDACTED]\", \"user\": \"bob\"}"},
            {"{'API-KEY': 'abc', 'my-token': 'def'}", "{'API-KEY': '[REDACTED]', 'my-token': '[REDACTED]'}"},
            {"{\"password\": \"abc def\n}", "{\"password\": \"[REDACTED] def\n}"},
            {"{\"my_token\": \"b\", \"pin_secret\": 4242}",
             "{\"my_token\": \"[REDACTED]\", \"pin_secret\": [REDACTED]}"},
            {"client_secret = -1.5e3, jwt_secret: 0,", "client_secret = [REDACTED], jwt_secret: [REDACTED],"},
            {"DB_PASSWORD ?= changeme", "DB_PASSWORD ?= [REDACTED]"}},
        std::vector<std::string_view>{
            "SECRET_KEY = os.environ[\"SECRET_KEY\"]",
            "client = Client(secret_key=secret_key, region=region)",
            "client_secret: str",
            "const clientSecret = await vault.read(path)",
            "secret_length = 32",
            "token_count=5",
            "secret_id: 7",
            "MAX_SECRET_BYTES=64",
            "is_secret: false",
            "use_secret=True",
            "secretName: db-creds",
            "x.secret_id == 3",
            "if client_secret == expected: ok; client_secret === b; c_secret =~ /x/",
            "auth::client_secret::get()",
            "app_secret: null; api_secret=None)",
            "if client_secret:\n    return cached",
            "secretary = Jane",
            "the client_secret is rotated monthly",
            "{\"tokens\": \"a\", \"password\": \"\", \"secrets\": \"c\"}",
            "DB_PASSWORD=${DB_PASSWORD}",
            "GITHUB_TOKEN: ${{ secrets.GITHUB_TOKEN }}",
            "export API_TOKEN=$(vault read -field=token secret/ci)",
            "password_hash = bcrypt(password)",
            "SECRET_KEY = settings.SECRET_KEY",
            "api_token = response.json()[\"token\"]",
            "    secret_key=secret_key",
            "let api_token = std::env::var(\"API_TOKEN\")?;",
            "this.dbPassword = dbPassword;",
            "clientSecret: secret",
            "dbPassword?: string;",
            "token: Option<String>,",
            "CancellationToken cancellationToken = default)",
            "AUTH_TOKEN: !Ref AuthToken",
            "db_password: *default_password",
            "SECRET_KEY=${SECRET_KEY:-changeme}",
            "ENV DB_PASSWORD=\"\"",
            "access_token = None",
            "DB_PASSWORD=[REDACTED]",
        });
    return list;
  }();
  return rules;
}

// Replaces each of the spans (in order, without overlaps) by the marker.
std::string replace_spans(std::string_view text, const std::vector<TextSpan>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const TextSpan& span : spans) {
    out.append(text.substr(copied, span.start - copied));
    out.append(REDACTION_MARKER);
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

SecretRule::SecretRule(std::string_view rule_name, std::string_view what, std::string_view docs,
                       std::string_view expression, std::string_view with, std::vector<SecretSample> redacts,
                       std::vector<std::string_view> keeps, std::vector<std::string_view> openings)
    : name(rule_name),
      matches(what),
      documentation(docs),
      pattern(expression),
      regex(Regex(expression)),
      replacement(with),
      prefixes(std::move(openings)),
      samples(std::move(redacts)),
      near_misses(std::move(keeps)) {
  std::sort(prefixes.begin(), prefixes.end(),
            [](std::string_view a, std::string_view b) { return a.front() < b.front(); });
  for (std::size_t i = 0; i < prefixes.size() && i < 255; ++i) {
    auto& range = prefixes_by_start[static_cast<unsigned char>(prefixes[i].front())];
    if (range.first == range.second) range.first = static_cast<std::uint8_t>(i);
    range.second = static_cast<std::uint8_t>(i + 1);
  }
}

SecretRule::SecretRule(std::string_view rule_name, std::string_view what, std::string_view docs, SecretScan found,
                       std::vector<SecretSample> redacts, std::vector<std::string_view> keeps)
    : name(rule_name),
      matches(what),
      documentation(docs),
      scan(found),
      samples(std::move(redacts)),
      near_misses(std::move(keeps)) {}

std::span<const SecretRule> standard_secret_patterns() { return standard_rules(); }

std::span<const SecretRule> project_secret_rules() { return project_rules(); }

std::size_t apply_secret_rule(const SecretRule& rule, std::string& text) {
  if (rule.scan) {
    std::vector<TextSpan> spans = rule.scan(text);
    if (!spans.empty()) text = replace_spans(text, spans);
    return spans.size();
  }
  if (rule.prefixes.empty()) return rule.regex->replace_all_in(text, rule.replacement);
  // The pattern tried only where a prefix of the rule starts a word: left to right, going on after
  // each match, as find_all does.
  std::vector<RegexMatch> found;
  for (std::size_t i = 0; i < text.size();) {
    std::optional<RegexMatch> match;
    const auto [first, last] = rule.prefixes_by_start[static_cast<unsigned char>(text[i])];
    const char before = i > 0 ? text[i - 1] : ' ';
    if (first != last && !(std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '-')) {
      const std::string_view rest = std::string_view(text).substr(i);
      for (std::size_t p = first; p < last; ++p) {
        const std::string_view prefix = rule.prefixes[p];
        // The second byte first: most words that share a prefix's first letter differ there.
        if (rest.size() >= prefix.size() && (prefix.size() < 2 || rest[1] == prefix[1]) && rest.starts_with(prefix)) {
          match = rule.regex->match_at(text, i);
          break;
        }
      }
    }
    if (match && match->end() > i) {
      i = match->end();
      found.push_back(std::move(*match));
    } else {
      ++i;
    }
  }
  return rule.regex->replace_in(text, found, rule.replacement);
}

std::pair<std::string, std::size_t> apply_secret_rules(std::span<const SecretRule> rules, std::string_view content) {
  std::string text(content);
  std::size_t total = 0;
  for (const SecretRule& rule : rules) total += apply_secret_rule(rule, text);
  return {std::move(text), total};
}

std::pair<std::string, std::size_t> redact_sensitive_content_with_count(std::string_view content) {
  auto [text, standard] = apply_secret_rules(standard_secret_patterns(), content);
  auto [redacted, own] = apply_secret_rules(project_secret_rules(), text);
  return {std::move(redacted), standard + own};
}

std::pair<std::string, bool> redact_sensitive_content(std::string_view content) {
  auto [text, count] = redact_sensitive_content_with_count(content);
  return {std::move(text), count > 0};
}

Task<std::pair<std::string, std::size_t>> redact_sensitive_content_with_count_off_loop(std::string content) {
  // The job is a named local and the result one too: temporaries in a co_await or co_return
  // expression are not safe with every compiler.
  std::pair<std::string, std::size_t> result;
  if (content.size() <= REDACTION_INLINE_BYTES) {
    result = redact_sensitive_content_with_count(content);
  } else {
    auto job = [&content] { return redact_sensitive_content_with_count(content); };
    result = co_await run_blocking(std::move(job));
  }
  co_return result;
}

Task<std::pair<std::string, bool>> redact_sensitive_content_off_loop(std::string content) {
  std::pair<std::string, std::size_t> redacted =
      co_await redact_sensitive_content_with_count_off_loop(std::move(content));
  std::pair<std::string, bool> result{std::move(redacted.first), redacted.second > 0};
  co_return result;
}

#undef ASSIGNMENT
#undef WORD_END
#undef WORD_START

}  // namespace mnera
