#include "window/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/shell_log.h"
#include "common/text.h"
#include "host/halvorn_paths.h"
#include "window/page_bridge.h"

namespace mnera::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_NAME_BYTES = 200;  // leaves room for " (n)" under the usual 255

// The file a download was given, kept with the download until it ends.
constexpr const char* RESERVED_KEY = "mnera-reserved-file";

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto folder = download_folder();
  auto file =
      folder ? reserve_download_file(*folder, plain_file_name(suggested != nullptr ? suggested : "")) : std::nullopt;
  if (!file) {
    log_line("a download could not be saved: no writable download folder");
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(file->c_str(), nullptr, nullptr);
  // The reserved empty file is this download's own, so it may be written over.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  g_object_set_data_full(G_OBJECT(download), RESERVED_KEY, g_strdup(file->c_str()), g_free);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  const auto* reserved = static_cast<const char*>(g_object_get_data(G_OBJECT(download), RESERVED_KEY));
  if (reserved == nullptr) return;
  // Nothing half-written stays behind under the reserved name.
  ::unlink(reserved);
  log_line(std::string("a download failed: ") + (error != nullptr ? error->message : "unknown error"));
  g_object_set_data(G_OBJECT(download), RESERVED_KEY, nullptr);
}

void on_finished(WebKitDownload* download, gpointer) {
  const auto* reserved = static_cast<const char*>(g_object_get_data(G_OBJECT(download), RESERVED_KEY));
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (reserved == nullptr || view == nullptr) return;  // failed or cancelled before
  const nlohmann::json payload = {{"path", path_text(reserved)}};
  emit_page_event(view, DOWNLOAD_FINISHED_EVENT, payload.dump());
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

std::optional<fs::path> download_folder() {
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg);
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

std::string plain_file_name(std::string_view suggested) {
  std::string name;
  for (unsigned char c : suggested) {
    name.push_back(c < 0x20 || c == 0x7f || c == '/' || c == '\\' ? '_' : static_cast<char>(c));
  }
  name = strip(name);
  const auto first = name.find_first_not_of('.');
  name = first == std::string::npos ? "" : name.substr(first);
  if (!is_valid_utf8(name)) name = "download";
  if (name.size() > MAX_NAME_BYTES) {
    // Cut on a character boundary and keep the extension when it is short.
    const auto dot = name.rfind('.');
    const std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
    std::size_t cut = MAX_NAME_BYTES - ext.size();
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut) + ext;
  }
  return name.empty() ? "download" : name;
}

std::optional<fs::path> reserve_download_file(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path plain(name);
  const std::string stem = plain.stem().string();
  const std::string ext = plain.extension().string();
  for (int n = 0; n < 10000; ++n) {
    const fs::path candidate = folder / (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void handle_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace mnera::shell
