// The host in a real browser under a virtual display. The toolkit loop runs once per
// process, so each test runs one loop; ctest runs every test in its own process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "content/vfs.h"
#include "diagnostics/engine_logger.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "webview/renderer_target.h"
#include "webview/web_view_host.h"

namespace {

namespace fs = std::filesystem;
using namespace core::webview;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing_support::TempDir;

// A python3 peer that listens on 127.0.0.1, on a port the kernel picks, and names that port
// in its output ("... port N ..."); its output goes to a file; it is stopped on destruction.
// A port picked beforehand could be taken by another test's socket before the peer binds it.
class PythonPeer {
 public:
  PythonPeer(const std::vector<std::string>& args, const fs::path& log) : log_(log) {
    std::vector<std::string> argv{"/usr/bin/python3", "-u"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    port_ = announced_port();
  }
  ~PythonPeer() { stop(); }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // 0 when the peer ended, or named no port within a minute, instead of listening.
  int port() const { return port_; }
  std::string output() const { return testing_support::read_file(log_); }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int announced_port() {
    static const std::regex kPort("port (\\d+)");
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < deadline) {
      const std::string out = output();
      std::smatch m;
      if (std::regex_search(out, m, kPort)) return std::stoi(m[1]);
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  fs::path log_;
};

// A page's way to the host without the bridge's prelude: the channel's handshake, in which
// the document hands the host's own script world one end of a MessageChannel.
const std::string kSend =
    "const sendToHost = (() => { const c = new MessageChannel();"
    " window.postMessage('plim:page-channel', '*', [c.port2]); return (t) => c.port1.postMessage(t); })();";

class WebViewHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Web storage of non-development runs goes below the user's data folder.
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    engine_log()->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    host_ = create_web_view_host();
    host_->set_message_handler([this](const std::string& m) { messages_.push_back(m); });
    options_.app_id = "org.plim.webview-test";
    options_.working_dir = dir_.path();
  }
  void TearDown() override {
    host_->destroy_surface();
    engine_log()->sinks().pop_back();
  }

  // Runs the loop, polling the host every tick as the front end does, until `done`
  // answers true (then the loop is quit from the tick) or `limit` passes.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = Clock::now() + limit;
    bool reached = false;
    const bool ran = host_->run_loop([&](float) {
      host_->poll();
      if (done()) {
        reached = true;
        return false;
      }
      return Clock::now() < end;
    });
    EXPECT_TRUE(ran);
    return reached;
  }

  // python3's http.server over dir_/site, on a port the kernel picks.
  std::unique_ptr<PythonPeer> serve_site() {
    auto server = std::make_unique<PythonPeer>(
        std::vector<std::string>{"-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                                 (dir_ / "site").string()},
        dir_ / "server.log");
    EXPECT_GT(server->port(), 0) << server->output();
    return server;
  }

  std::vector<json> json_messages() const {
    std::vector<json> out;
    for (const auto& m : messages_) out.push_back(json::parse(m, nullptr, false));
    return out;
  }

  TempDir dir_;
  TempDir home_;
  WebViewHostOptions options_;
  std::unique_ptr<IWebViewHost> host_;
  std::vector<std::string> messages_;
  std::ostringstream log_;
};

TEST_F(WebViewHost, WorkQueuedBeforeTheLoopIsReplayedInOrder) {
  dir_.write("app/index.html",
             "<!doctype html><script>" + kSend + "sendToHost("
             "JSON.stringify({order: window.__order || []}));</script>");
  options_.width = 0;
  options_.height = -5;
  ASSERT_TRUE(host_->init(options_));
  host_->add_init_script("window.__order = ['s1'];");
  host_->add_init_script("window.__order.push('s2');");
  int taken = 0;
  host_->post_message("{\"n\":1}", [&] { ++taken; });
  host_->load_url("app://index.html");
  host_->show_window();
  EXPECT_EQ(host_->open_window_count(), 0);

  int window_count = -1;
  ASSERT_TRUE(run_until([&] {
    window_count = host_->open_window_count();
    return !messages_.empty() && host_->get_renderer_status().state == RendererState::ready;
  }));
  // Both init scripts ran, in order, before the page's own script.
  EXPECT_EQ(json_messages().at(0)["order"], json::array({"s1", "s2"}));
  EXPECT_EQ(window_count, 1);
  const std::string log = log_.str();
  const size_t scripts = log.find("replayed 2 init scripts");
  const size_t messages = log.find("replayed 1 page messages");
  const size_t url = log.find("replayed the pending URL");
  const size_t shown = log.find("[SaucerWebView] window shown");
  ASSERT_NE(shown, std::string::npos) << log;
  EXPECT_LT(scripts, messages);
  EXPECT_LT(messages, url);
  EXPECT_LT(url, shown);
  EXPECT_EQ(taken, 1);  // a message that found no document to run in is reported all the same
  EXPECT_EQ(host_->get_renderer_status().state, RendererState::ready);
  EXPECT_EQ(host_->get_renderer_status().mode, RendererMode::packaged);

  // After the loop the position is the last one remembered; the loop runs once.
  int x = -1, y = -1;
  EXPECT_TRUE(host_->get_window_position(&x, &y));
  EXPECT_FALSE(host_->run_loop([](float) { return false; }));
}

TEST_F(WebViewHost, InitRefusesUnusableSettings) {
  dir_.write("gen/index.html", "<!doctype html>");
  fs::create_directories(dir_ / "empty");
  const struct {
    fs::path local_ui_root;
    bool dev_mode;
    fs::path data_root;
    std::string identity;
    const char* error;
  } cases[] = {
      {"gen", false, "", "", "[SaucerWebView] verified local_ui_root is invalid: gen"},
      {dir_ / "empty", false, "", "", "[SaucerWebView] verified local_ui_root is invalid: "},
      {"", true, "", "org.plim.dev", "[SaucerWebView] dev mode requires data_root and development_identity"},
      {"", true, home_ / "dev", "", "[SaucerWebView] dev mode requires data_root and development_identity"},
      {dir_ / "gen", true, dir_ / "gen/index.html", "org.plim.dev", "[SaucerWebView] cannot create storage path "},
  };
  for (const auto& c : cases) {
    WebViewHostOptions options = options_;
    options.local_ui_root = c.local_ui_root;
    options.dev_mode = c.dev_mode;
    options.data_root = c.data_root;
    options.development_identity = c.identity;
    log_.str("");
    EXPECT_FALSE(create_web_view_host()->init(options)) << c.error;
    EXPECT_NE(log_.str().find(c.error), std::string::npos) << log_.str();
  }
}

// Closing the window tells the handler, once, that it was the last one; the loop goes on
// until the front end decides.
TEST_F(WebViewHost, ClosingTheLastWindow) {
  dir_.write("app/index.html", "<!doctype html><p>close me</p>");
  ASSERT_TRUE(host_->init(options_));
  std::vector<bool> closed;
  host_->set_window_closed_handler([&](bool last) { closed.push_back(last); });
  host_->load_url("app://index.html");
  host_->show_window();
  int ticks_after_close = 0;
  ASSERT_TRUE(run_until([&] {
    if (host_->get_renderer_status().state != RendererState::ready) return false;
    if (closed.empty()) {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
      g_list_free(windows);
      return false;
    }
    return ++ticks_after_close > 5;
  }));
  EXPECT_EQ(closed, std::vector<bool>{true});
  EXPECT_EQ(host_->open_window_count(), 0);
}

// quit() from another thread ends the loop normally; the window position is then the
// one last remembered.
TEST_F(WebViewHost, QuitFromAnotherThreadEndsTheLoop) {
  dir_.write("app/index.html", "<!doctype html><p>quit</p>");
  options_.restore_position = true;
  options_.has_restored_position = true;
  options_.restored_x = 40;
  options_.restored_y = 30;
  ASSERT_TRUE(host_->init(options_));
  host_->load_url("app://index.html");
  host_->show_window();
  std::thread logic([this] {
    const auto end = Clock::now() + std::chrono::minutes(1);
    while (host_->get_renderer_status().state != RendererState::ready && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few position samples
    host_->quit();
  });
  EXPECT_TRUE(host_->run_loop([this](float) {
    host_->poll();
    return true;
  }));
  logic.join();
  EXPECT_EQ(host_->get_renderer_status().state, RendererState::ready);
  int x = -1, y = -1;
  ASSERT_TRUE(host_->get_window_position(&x, &y));
  EXPECT_EQ(x, 40);
  EXPECT_EQ(y, 30);
}

// What the real browser carries: index forms, disk over the embedded files, MIME types,
// development headers, decoded names, ES modules, and a link out of the root refused.
TEST_F(WebViewHost, AppSchemeThroughFetch) {
  static const std::string kOnlyVfs = "body{}";
  static const std::string kBoth = "from-vfs";
  const vfs::EmbeddedFile rows[] = {
      {"app/only-vfs.css", reinterpret_cast<const unsigned char*>(kOnlyVfs.data()), kOnlyVfs.size(), nullptr, 0},
      {"app/both.txt", reinterpret_cast<const unsigned char*>(kBoth.data()), kBoth.size(), nullptr, 0},
  };
  vfs::Vfs::GetInstance()->register_entries(rows, 2);
  dir_.write("app/index.html", R"(<!doctype html><meta charset="utf-8"><script type="module">
import { value } from './assets/mod.mjs';
)" + kSend + R"(
const urls = ['app://index.html', 'app://', 'app://index.html/', 'app://app/index.html', 'app://local/index.html',
  'assets/main.js?v=3#top', 'both.txt', 'only-vfs.css', 'sp ace.txt', 'ünï.txt', 'logo.PNG', 'bundle.js.map',
  'leak.txt', 'missing.txt', 'a%2Fb.txt'];
const out = [];
for (const u of urls) {
  try {
    const r = await fetch(u);
    out.push({u, status: r.status, type: r.headers.get('content-type'), cache: r.headers.get('cache-control'),
              pragma: r.headers.get('pragma'), expires: r.headers.get('expires'), body: (await r.text()).slice(0, 12)});
  } catch (e) { out.push({u, error: String(e)}); }
}
sendToHost(JSON.stringify({module: value, secure: isSecureContext, out}));
</script>)");
  dir_.write("app/assets/mod.mjs", "export const value = 'module-ok';");
  dir_.write("app/assets/main.js", "main-js");
  dir_.write("app/both.txt", "from-disk");
  dir_.write("app/sp ace.txt", "spaced");
  dir_.write("app/\xC3\xBCn\xC3\xAF.txt", "unicode");
  dir_.write("app/logo.PNG", "png");
  dir_.write("app/bundle.js.map", "{}");
  dir_.write("secret.txt", "secret");
  fs::create_symlink("../secret.txt", dir_ / "app/leak.txt");
  options_.dev_mode = true;
  options_.data_root = home_ / "dev";
  options_.development_identity = "org.plim.dev";
  ASSERT_TRUE(host_->init(options_));
  EXPECT_TRUE(fs::is_directory(home_ / "dev/webview2"));
  host_->load_url("app://index.html");
  ASSERT_TRUE(run_until([&] { return !messages_.empty(); })) << log_.str();

  const json result = json_messages().at(0);
  EXPECT_EQ(result["module"], "module-ok");
  EXPECT_EQ(result["secure"], true);
  std::map<std::string, json> by_url;
  for (const auto& row : result["out"]) by_url[row["u"]] = row;
  const struct {
    const char* url;
    int status;
    const char* type;
    const char* body;
  } expected[] = {
      {"app://index.html", 200, "text/html; charset=utf-8", "<!doctype ht"},
      {"app://", 200, "text/html; charset=utf-8", "<!doctype ht"},
      {"app://index.html/", 200, "text/html; charset=utf-8", "<!doctype ht"},
      {"app://app/index.html", 200, "text/html; charset=utf-8", "<!doctype ht"},
      {"app://local/index.html", 200, "text/html; charset=utf-8", "<!doctype ht"},
      {"assets/main.js?v=3#top", 200, "text/javascript; charset=utf-8", "main-js"},
      {"both.txt", 200, "text/plain; charset=utf-8", "from-disk"},
      {"only-vfs.css", 200, "text/css; charset=utf-8", "body{}"},
      {"sp ace.txt", 200, "text/plain; charset=utf-8", "spaced"},
      {"ünï.txt", 200, "text/plain; charset=utf-8", "unicode"},
      {"logo.PNG", 200, "image/png", "png"},
      {"bundle.js.map", 200, "application/json; charset=utf-8", "{}"},
      {"leak.txt", 404, nullptr, ""},
      {"missing.txt", 404, nullptr, ""},
      {"a%2Fb.txt", 401, nullptr, ""},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.url);
    ASSERT_TRUE(by_url.count(e.url));
    const json& row = by_url[e.url];
    ASSERT_FALSE(row.contains("error")) << row.dump();
    EXPECT_EQ(row["status"], e.status);
    EXPECT_EQ(row["body"], e.body);
    if (e.status != 200) continue;
    EXPECT_EQ(row["type"], e.type);
    EXPECT_EQ(row["cache"], "no-store, no-cache, must-revalidate");
    EXPECT_EQ(row["pragma"], "no-cache");
    EXPECT_EQ(row["expires"], "0");
  }
}

// The default interface from the embedded files, captured from the virtual screen.
TEST_F(WebViewHost, DefaultInterfaceScreenshot) {
  options_.title = "plim screenshot";
  ASSERT_TRUE(host_->init(options_));
  bool dom_ready = false;
  Clock::time_point ready_at{};
  host_->set_dom_ready_handler([&] {
    dom_ready = true;
    ready_at = Clock::now();
  });
  host_->load_url("app://index.html");
  host_->show_window();
  const fs::path shot = fs::current_path() / "webview_default_ui.png";
  fs::remove(shot);
  // The first paint follows DOM ready by a moment that grows with the machine's load: a
  // capture of a blank screen (a few hundred bytes of PNG) is taken again.
  ASSERT_TRUE(run_until([&] {
    if (!dom_ready) return false;
    if (Clock::now() - ready_at < std::chrono::milliseconds(300)) return false;
    const auto r = testing_support::run_process({"/usr/bin/import", "-window", "root", "-crop", "960x640+0+0",
                                                 shot.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ready_at = Clock::now();
    std::error_code ec;
    return fs::file_size(shot, ec) > 2000u;
  })) << log_.str();
  EXPECT_EQ(host_->get_renderer_status().state, RendererState::ready);
  EXPECT_NE(log_.str().find("[SaucerWebView] window shown"), std::string::npos);
}

struct Seen {
  RendererStatus status;
  Clock::time_point at;
};

// Collapses repeated notifications of one state (every load start re-announces loading).
std::vector<Seen> transitions(const std::vector<Seen>& seen) {
  std::vector<Seen> out;
  for (const Seen& s : seen) {
    if (out.empty() || out.back().status.state != s.status.state || out.back().status.attempt != s.status.attempt)
      out.push_back(s);
  }
  return out;
}

// A development server that answers, then is stopped: the reconnect page shows and the
// target is retried 5 times with growing delays, then the status stays failed.
TEST_F(WebViewHost, StoppedServerIsRetriedThenFails) {
  dir_.write("site/index.html",
             "<!doctype html><script>" + kSend + "sendToHost("
             "JSON.stringify({init: typeof window.__initMarker}));</script>");
  const auto server_peer = serve_site();
  PythonPeer& server = *server_peer;
  options_.start_url = server.url();
  ASSERT_TRUE(host_->init(options_));
  host_->add_init_script("window.__initMarker = 1;");
  std::vector<Seen> seen;
  std::mutex seen_mutex;
  host_->set_status_listener([&](const RendererStatus& s) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back({s, Clock::now()});
  });
  host_->load_url(server.url());

  size_t restart_index = 0;
  ASSERT_TRUE(run_until([&] {
    if (restart_index == 0) {
      if (host_->get_renderer_status().state != RendererState::ready) return false;
      server.stop();
      restart_index = seen.size();
      // A URL the browser never loaded, so no cache can answer for the stopped server.
      EXPECT_TRUE(host_->apply_renderer_target({RendererMode::network, server.url("/?again")}).ok);
      return false;
    }
    return host_->get_renderer_status().state == RendererState::failed;
  }, std::chrono::seconds(60))) << log_.str();

  // The server the host chose got the init script and its message went through.
  ASSERT_FALSE(messages_.empty());
  EXPECT_EQ(json_messages().at(0)["init"], "number");

  const std::vector<Seen> after = transitions({seen.begin() + static_cast<long>(restart_index), seen.end()});
  std::vector<std::string> order;
  for (const Seen& s : after)
    order.push_back(std::to_string(static_cast<int>(s.status.state)) + ":" + std::to_string(s.status.attempt));
  // loading(1) and reconnecting(3) alternate for attempts 1..5, then failed(4).
  EXPECT_EQ(order, (std::vector<std::string>{"1:0", "3:1", "1:1", "3:2", "1:2", "3:3", "1:3", "3:4", "1:4", "3:5",
                                             "1:5", "4:5"}));
  // The listener stamps a notification a moment after the host armed its deadline, so
  // the measured wait may fall short of the delay by that moment (a few ms at most).
  constexpr int64_t kStampSlackMs = 10;
  for (size_t i = 1; i + 1 < after.size(); ++i) {
    if (after[i].status.state != RendererState::reconnecting) continue;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(after[i + 1].at - after[i].at);
    EXPECT_GE(waited.count() + kStampSlackMs, renderer_retry_delay_ms(after[i].status.attempt - 1))
        << "attempt " << after[i].status.attempt;
  }
  const RendererStatus last = host_->get_renderer_status();
  EXPECT_EQ(last.error_code, "renderer_load_failed");
  EXPECT_EQ(last.error_message, "embedded browser displayed an error document");
  EXPECT_EQ(last.url, server.url("/?again"));
  EXPECT_NE(log_.str().find("[SaucerWebView] window shown"), std::string::npos);
}

// A server that answers the headers and part of the page, then stalls.
TEST_F(WebViewHost, StalledServerTimesOut) {
  const std::string script =
      "import socket,sys,time\n"
      "s=socket.socket();s.bind(('127.0.0.1',0));s.listen(8)\n"
      "print('port',s.getsockname()[1])\n"
      "keep=[]\n"
      "while True:\n"
      "  c,_=s.accept();c.recv(65536);keep.append(c)\n"
      "  c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Type: text/html\\r\\nContent-Length: 100000\\r\\n\\r\\n"
      "<!doctype html><title>slow</title><p>partial')\n";
  PythonPeer server({"-c", script}, dir_ / "stall.log");
  ASSERT_GT(server.port(), 0) << server.output();
  ASSERT_TRUE(host_->init(options_));
  Clock::time_point started{};
  host_->set_status_listener([&](const RendererStatus& status) {
    if (status.state == RendererState::loading && started == Clock::time_point{}) started = Clock::now();
  });
  host_->load_url(server.url());
  ASSERT_TRUE(run_until([&] { return host_->get_renderer_status().state == RendererState::reconnecting; }))
      << log_.str() << server.output();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_GE(waited.count(), kDomReadyDeadlineMs);
  const RendererStatus s = host_->get_renderer_status();
  EXPECT_EQ(s.error_code, "renderer_load_timeout");
  EXPECT_EQ(s.error_message, "renderer did not reach DOM ready before deadline");
  EXPECT_EQ(s.attempt, 1u);
}

// A page that navigates to a second origin: that document gets neither the init scripts nor
// the host's end of the page channel, so nothing it sends is heard.
TEST_F(WebViewHost, SecondOriginGetsNoInitScriptsAndIsNotHeard) {
  dir_.write("site/foreign.html",
             "<!doctype html><script>" + kSend + "sendToHost('from-foreign');"
             "fetch('/report?init=' + typeof window.__initMarker);</script>");
  const auto server_peer = serve_site();
  PythonPeer& server = *server_peer;
  dir_.write("app/index.html",
             "<!doctype html><script>" + kSend + "sendToHost("
             "JSON.stringify({init: typeof window.__initMarker}));location.href = '" +
                 server.url("/foreign.html") + "';</script>");
  ASSERT_TRUE(host_->init(options_));
  host_->add_init_script("window.__initMarker = 1;");
  host_->load_url("app://index.html");
  ASSERT_TRUE(run_until([&] { return server.output().find("GET /report") != std::string::npos; }))
      << log_.str() << server.output();

  EXPECT_NE(server.output().find("GET /report?init=undefined"), std::string::npos) << server.output();
  ASSERT_EQ(messages_.size(), 1u);  // only the app document was heard
  EXPECT_EQ(json_messages().at(0)["init"], "number");
}

// Links the engine does not turn into a document (a server answering 204, a download, a
// data: URL): the shown document stays with its state, ready, and no new document is
// announced, so its bridge is kept; the watchdog does not count the dropped load as a
// failure.
TEST_F(WebViewHost, DroppedLoadsLeaveTheShownDocumentReady) {
  // A download lands below the test's own home.
  setenv("HOME", home_.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  PythonPeer server({testing_support::source_path("tests/support/no_document_server.py")}, dir_ / "server.log");
  ASSERT_GT(server.port(), 0) << server.output();
  dir_.write("app/index.html",
             "<!doctype html><script>" + kSend +
                 "const token = String(Math.random());"
                 "window.__engine_handle_message = (m) => m.go ? (location.href = m.go) : sendToHost(token);"
                 "sendToHost(token);</script>");
  ASSERT_TRUE(host_->init(options_));
  int documents = 0;
  host_->set_load_started_handler([&] { ++documents; });
  std::vector<RendererState> states;
  host_->set_status_listener([&](const RendererStatus& status) { states.push_back(status.state); });
  host_->load_url("app://index.html");
  // The loop runs once: the steps go one after another inside it. After each link the load
  // starts (loading), the engine drops it, and the shown document is ready again.
  // A data: URL at the top is one the engine refuses to open from a page.
  const std::vector<std::string> targets = {server.url("/empty"), server.url("/file"), "data:text/html,<p>x"};
  size_t next = 0, from = 0;
  bool asked = false;
  ASSERT_TRUE(run_until([&] {
    if (messages_.empty() || host_->get_renderer_status().state != RendererState::ready) return false;
    if (next > 0) {
      const auto loading = std::find(states.begin() + static_cast<long>(from), states.end(), RendererState::loading);
      if (loading == states.end() || std::find(loading, states.end(), RendererState::ready) == states.end())
        return false;
    }
    if (next < targets.size()) {
      from = states.size();
      host_->post_message(json({{"go", targets[next++]}}).dump(), {});
      return false;
    }
    if (!asked) {
      asked = true;
      host_->post_message("{}", {});
    }
    return messages_.size() == 2;
  })) << log_.str() << server.output();
  for (const std::string path : {"/empty", "/file"})
    EXPECT_NE(server.output().find("GET " + path), std::string::npos) << server.output();
  EXPECT_EQ(messages_[1], messages_[0]);  // the same document answered
  EXPECT_EQ(documents, 1);
  EXPECT_EQ(host_->get_renderer_status().state, RendererState::ready);
  EXPECT_EQ(host_->get_renderer_status().url, "app://index.html");
}

// The page's process killed while its page is shown: the page is loaded again and comes up
// as any new document does (load started, DOM ready), up to kMaxCrashReloads times in a
// row; killed once more, it stays down with the status failed.
TEST_F(WebViewHost, KilledWebProcessReloadsThePageBoundedTimes) {
  dir_.write("app/index.html", "<!doctype html><p>page</p>");
  ASSERT_TRUE(host_->init(options_));
  uint32_t dom_ready = 0, load_started = 0, killed = 0;
  host_->set_dom_ready_handler([&] { ++dom_ready; });
  host_->set_load_started_handler([&] { ++load_started; });
  host_->load_url("app://index.html");
  ASSERT_TRUE(run_until([&] {
    if (host_->get_renderer_status().state == RendererState::failed) return true;
    if (dom_ready > killed) {  // once per document that came up
      ++killed;
      end_web_processes();
    }
    return false;
  }, std::chrono::seconds(120))) << log_.str();
  EXPECT_EQ(killed, kMaxCrashReloads + 1);
  EXPECT_EQ(dom_ready, kMaxCrashReloads + 1);
  EXPECT_EQ(load_started, kMaxCrashReloads + 1);
  EXPECT_EQ(host_->get_renderer_status().error_code, "renderer_process_failed");
  const std::string log = log_.str();
  EXPECT_NE(log.find("web process crashed; reloading the page (1 of 3 in a row)"), std::string::npos) << log;
  EXPECT_NE(log.find("web process crashed after 3 reloads in a row; the page is not reloaded again"),
            std::string::npos)
      << log;
}

}  // namespace

