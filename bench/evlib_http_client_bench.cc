// HTTP/1.1 client throughput: keep-alive GETs with 50 in flight against one Node.js 20 `http`
// hello server, sent by the event library's asynchronous client and by Node.js 20's
// `http.Agent` (keepAlive), side by side in one run. Prints responses per second of each and
// our figure over Node's. DURATION=<s> changes each run's length (default 3).
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_figures.h"
#include "bench_loopback.h"
#include "evlib/http_client.h"

// Both clients keep a fixed number of requests open by sending a new one when an answer arrives,
// and both face the same node server, one after the other. main starts that server, waits until it
// accepts connections, measures the library's client, runs node's client as a second child and
// then stops the server. The library's callbacks share their counters with the sleeping main
// thread, so these are atomic.
extern char** environ;

namespace {

constexpr int kInFlight = 50;

struct Run {
  http_client_t* cli;
  std::string url;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  // Counts chains of requests, not single requests: each chain sends its next request from the
  // callback of the last, and leaves once it sees stop.
  std::atomic<int> active{0};

  void next() {
    auto req = std::make_shared<HttpRequest>();
    req->url = url;
    // Only a 200 counts, but the chain goes on after a failed request too. The callback holds a
    // plain pointer to this Run, which must outlive it.
    http_client_send_async(cli, req, [this](const HttpResponsePtr& resp) {
      if (resp && resp->status_code == 200) ++done;
      if (stop) {
        --active;
      } else {
        next();
      }
    });
  }
};

double our_rate(int port, double seconds) {
  Run run;
  run.cli = http_client_new();
  run.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  run.active = kInFlight;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kInFlight; ++i) run.next();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Count and time are read before stop is set, so answers that arrive while the chains drain do
  // not enter the rate.
  const uint64_t count = run.done.load();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.stop = true;
  while (run.active > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Only after active has reached 0 is no callback left to use the client or run.
  http_client_del(run.cli);
  return static_cast<double>(count) / took;
}

}  // namespace

int main() {
  // Fractions work: 0.5 sleeps half a second here and becomes 500 ms in the node client.
  const double seconds = getenv("DURATION") ? std::atof(getenv("DURATION")) : 3.0;
  const int port = bench::free_loopback_port(SOCK_STREAM);
  const std::string server = "require('http').createServer((q, s) => { s.setHeader('Content-Type', 'text/plain'); "
                             "s.end('Hello, World!'); }).listen(" +
                             std::to_string(port) + ", '127.0.0.1');";
  const char* argv[] = {"node", "-e", server.c_str(), nullptr};
  pid_t node = 0;
  if (posix_spawnp(&node, "node", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "node did not start\n");
    return 1;
  }
  // Waits at most about 4 s, 400 tries 10 ms apart.
  for (int i = 0; i < 400 && !bench::loopback_connectable(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::printf("keep-alive GETs, %d in flight, one Node.js 20 http hello server\n", kInFlight);
  const double ours = our_rate(port, seconds);
  std::printf("%-28s %12.0f resp/s\n", "event library client", ours);

  // maxSockets equals the number in flight, so no request queues for a socket. The resume() call
  // matters: without reading the body, 'end' would not fire and the chain would stop.
  const std::string client =
      "node -e \"const http=require('http');const agent=new http.Agent({keepAlive:true,maxSockets:" +
      std::to_string(kInFlight) + "});let done=0,stop=false;const t0=process.hrtime.bigint();"
      "function next(){http.get({host:'127.0.0.1',port:" + std::to_string(port) +
      ",path:'/',agent},r=>{r.resume();r.on('end',()=>{done++;if(!stop)next();});}).on('error',()=>{});}"
      "for(let i=0;i<" + std::to_string(kInFlight) + ";i++)next();setTimeout(()=>{stop=true;"
      "const s=Number(process.hrtime.bigint()-t0)/1e9;console.log('rate '+(done/s));agent.destroy();},"
      + std::to_string(static_cast<int>(seconds * 1000)) + ");\"";
  const auto figures = bench::read_figures(client);
  // 0 when the client printed no rate line, which also leaves out the ratio.
  const double theirs = figures.count("rate") ? figures.at("rate") : 0;
  std::printf("%-28s %12.0f resp/s\n", "Node.js 20 http.Agent", theirs);
  kill(node, SIGTERM);
  waitpid(node, nullptr, 0);
  if (theirs > 0) std::printf("ratio (ours / Node.js)       %.2fx (target 1.0x)\n", ours / theirs);
  return 0;
}
