// Until the UI bundle is embedded, the table holds a minimal page that shows the app is running
// and listens for opened links, the way the UI will.
#include <map>

#include "web_assets.h"

namespace mnera::shell {
namespace {

constexpr std::string_view INDEX_HTML = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Agent Mnera</title>
<script type="module" src="/placeholder.js"></script>
</head>
<body style="font-family: sans-serif; margin: 3rem; color: #1f2937">
<h1>Agent Mnera</h1>
<p>The memory engine runs on <code>http://127.0.0.1:9090</code>.</p>
<ul id="links"></ul>
</body>
</html>
)html";

constexpr std::string_view PLACEHOLDER_JS = R"js(const ipc = window.__MNERA_IPC__;
ipc.listen("deep-link://new-url", (urls) => {
  for (const url of urls) {
    const item = document.createElement("li");
    item.textContent = url;
    document.getElementById("links").append(item);
    console.log("deep-link://new-url " + JSON.stringify(urls));
  }
});
console.log("agent-mnera page ready");
)js";

}  // namespace

std::optional<WebAsset> find_web_asset(std::string_view path) {
  static const std::map<std::string_view, WebAsset, std::less<>> table{
      {"/index.html", {"text/html", std::string(INDEX_HTML)}},
      {"/placeholder.js", {"text/javascript", std::string(PLACEHOLDER_JS)}},
  };
  if (auto it = table.find(path); it != table.end()) return it->second;
  return std::nullopt;
}

}  // namespace mnera::shell
