// Start-up time of the web view host: from process start to DOM ready of a small page
// served over app://, next to a minimal WebKitGTK program doing the same. Each figure is
// measured by this parent from spawning a fresh child process to the child's report.
//
//   DBUS_SESSION_BUS_ADDRESS=disabled: xvfb-run -a build/default/bench/webview_startup_bench [runs]
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "webview/web_view_host.h"

// Handed to posix_spawn, so the children inherit the XDG folders that main sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Both children load this same page from the same file, so the page itself adds no difference.
constexpr char kPage[] =
    "<!doctype html><meta charset=utf-8><title>bench</title><style>body{font-family:sans-serif}</style>"
    "<h1>Start-up</h1><p>A small page.</p>";

// The leading newline puts the marker on its own line even after unfinished output from a library.
// Without the flush, text written to a pipe could sit in the buffer until exit and inflate the
// time.
void report_ready() {
  std::fputs("\ndom-ready\n", stdout);
  std::fflush(stdout);
}

int run_host(const fs::path& dir) {
  auto host = core::webview::create_web_view_host();
  core::webview::WebViewHostOptions options;
  options.app_id = "org.plim.bench";
  options.working_dir = dir;
  if (!host->init(options)) return 1;
  bool ready = false;
  // Set before load_url, so the event cannot fire with no handler in place. The handler and the
  // loop share the local ready flag, which outlives the loop.
  host->set_dom_ready_handler([&] {
    ready = true;
    report_ready();
  });
  host->load_url("app://index.html");
  host->show_window();
  // Each turn polls the host, then asks to go on only while the page is not ready.
  host->run_loop([&](float) {
    host->poll();
    return !ready;
  });
  host->destroy_surface();
  return ready ? 0 : 1;
}

// The same work written directly on WebKitGTK: the scheme answers the page from disk,
// a document-start script reports DOMContentLoaded.
int run_plain(const fs::path& dir) {
  gtk_init(nullptr, nullptr);
  // Static because the scheme callback below must convert to a plain C function pointer and
  // therefore cannot capture a local.
  static fs::path page_path = dir / "app" / "index.html";
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "app",
      [](WebKitURISchemeRequest* request, gpointer) {
        gchar* bytes = nullptr;
        gsize size = 0;
        g_file_get_contents(page_path.c_str(), &bytes, &size, nullptr);
        // The stream takes over the bytes and releases them with g_free, so they must not be freed
        // here.
        GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), "text/html");
        // Drops only this function's reference; the request holds its own while it reads.
        g_object_unref(stream);
      },
      nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the message handler is registered, so no message can slip through between the
  // two. The plus sign turns the lambda into the function pointer that G_CALLBACK casts.
  g_signal_connect(content, "script-message-received::ready",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     report_ready();
                     gtk_main_quit();
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  // Injected at document start so that the listener exists before DOMContentLoaded fires.
  WebKitUserScript* script = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded',()=>window.webkit.messageHandlers.ready.postMessage(''));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager keeps its own reference to the script.
  webkit_user_script_unref(script);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
  // Built through g_object_new because the context and the content manager are construct-only
  // properties and cannot be set on a finished view.
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://index.html");
  // Blocks until the message callback calls gtk_main_quit.
  gtk_main();
  return 0;
}

// Spawns this program as a child and answers the milliseconds until it reports DOM ready.
double time_child(const std::string& self, const std::string& mode, const fs::path& dir) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, which is how report_ready reaches
  // this parent.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // Four arguments including the program name, as the child branch in main expects. The strings
  // must outlive argv, which only points into them.
  std::vector<std::string> args{self, "--child", mode, dir.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Read just before the spawn, so the figure includes loading the executable and its libraries.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or the read loop would never see the end of the pipe.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  double ms = -1;
  char buf[4096];
  ssize_t n;
  // Reads on to the end of the pipe after the marker, so the child can finish writing and shut
  // down; only the first sighting sets the time.
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    // Searches the collected text, not just the latest block, since the marker may be split
    // between two reads.
    if (ms < 0 && text.find("\ndom-ready\n") != std::string::npos)
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Still -1 when the child ended without reporting; its exit status does not affect the result.
  return ms;
}

void print_row(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // A failed run is -1 and sorts to the front, so a single failure marks the whole row as failed.
  if (ms.empty() || ms.front() < 0) {
    std::printf("%-36s failed\n", name);
    return;
  }
  std::printf("%-36s median %7.1f ms   min %7.1f ms   max %7.1f ms   (%zu runs)\n", name, ms[ms.size() / 2],
              ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first so that a child goes straight to its page and repeats none of the parent's set-up.
  if (argc == 4 && std::string(argv[1]) == "--child") {
    const std::string mode = argv[2];
    return mode == "host" ? run_host(argv[3]) : run_plain(argv[3]);
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no DISPLAY: run under xvfb-run -a\n");
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path dir = fs::temp_directory_path() / ("webview_startup_bench." + std::to_string(getpid()));
  fs::create_directories(dir / "app");
  std::ofstream(dir / "app" / "index.html") << kPage;
  // Keeps the children's data and cache out of the user's folders. The folders last for the whole
  // benchmark, so later runs start with what earlier ones left there.
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  // Gives the full path of this executable, which posix_spawn needs because it does not search
  // PATH.
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  time_child(self, "plain", dir);  // warm the file cache for both
  std::vector<double> host, plain;
  for (int i = 0; i < runs; ++i) {
    // The two kinds alternate, so a change in machine load falls on both.
    host.push_back(time_child(self, "host", dir));
    plain.push_back(time_child(self, "plain", dir));
  }
  std::printf("process start to DOM ready of a small app:// page (WebKitGTK %u.%u.%u)\n", webkit_get_major_version(),
              webkit_get_minor_version(), webkit_get_micro_version());
  print_row("web view host (GtkWebViewHost)", host);
  print_row("minimal WebKitGTK program", plain);
  fs::remove_all(dir);
  return 0;
}
