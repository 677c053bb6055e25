/*
 * Queues icon jobs from scripts, renders them to PNG on one background thread and hands each
 * result to its callback on the script thread. extract_icon checks the arguments and queues the
 * job, the worker moves it to the done list and posts an event, and deliver_icon_results empties
 * that list. One mutex guards the lists and flags. Callbacks and contexts are left to the script
 * thread, as the script engine does not allow use from two threads at once.
 */
#include "modules/desktop/icon_extractor.h"

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/plim_thread.h"
#include "diagnostics/engine_logger.h"
#include "modules/desktop/clipboard_image.h"
#include "modules/desktop/clipboard_module.h"
#include "modules/desktop/desktop_callback.h"
#include "nodecompat/core/wake_registry.h"
#include "platform/files/file_handle.h"
#include "platform/freedesktop/file_icons.h"
#include "platform/x11/desktop_service.h"

namespace IconExtractor {
namespace {

using platform::x11::DesktopEvent;
using platform::x11::DesktopService;

// The worker reads the paths and the size and sets `ok`; it leaves the context and the callback
// alone.
struct IconJob {
  std::string source;
  std::string destination;
  int size = 0;
  bool ok = false;
  JSContext* context = nullptr;
  qjs::Value callback;
};

// Shared by the script thread and the worker; never destroyed, as the detached worker may
// still wait on it at exit.
struct IconState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<IconJob*> jobs;
  std::deque<IconJob*> done;
  // Holds accepted jobs until just before their callbacks run, so release_callbacks also reaches
  // one that is being rendered and is in neither list.
  std::unordered_set<IconJob*> undelivered;
  bool worker_started = false;
  // True while an IconResults event is on its way, so that several finished jobs share one event.
  bool results_posted = false;
};

IconState& state() {
  static auto* s = new IconState;
  return *s;
}

// Writes all of `bytes` to `path`; false (and nothing of ours left behind) on any failure.
bool write_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
  bool opened = false;
  const bool ok = platform::write_regular_file(path, bytes.data(), bytes.size(), 0644, &opened);
  if (!ok && opened) ::unlink(path.c_str());
  return ok;
}

// A PNG never appears half-written under the destination name: it is written beside it
// and moved into place.
bool run_job(platform::freedesktop::FileIcons& icons, const IconJob& job) {
  std::optional<std::vector<uint8_t>> pixels = icons.render(job.source, job.size);
  if (!pixels) return false;
  std::optional<std::vector<uint8_t>> png = ClipboardImage::encode_png({job.size, job.size, std::move(*pixels)});
  if (!png) return false;
  const std::string part = job.destination + ".part";
  if (!write_whole(part, *png)) return false;
  // The part file lies in the same directory, so the rename replaces the destination in one step.
  if (std::rename(part.c_str(), job.destination.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

void worker() {
  IconState& s = state();
  platform::freedesktop::FileIcons icons;
  for (;;) {
    IconJob* job = nullptr;
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return !s.jobs.empty(); });
      job = s.jobs.front();
      s.jobs.pop_front();
    }
    // Runs without the lock, so the script thread can queue jobs and collect results during a slow
    // render.
    const bool ok = run_job(icons, *job);
    {
      std::lock_guard lock(s.mutex);
      job->ok = ok;
      s.done.push_back(job);
      // If the post fails the flag stays false, and the next finished job tries again.
      if (!s.results_posted) s.results_posted = DesktopService::instance().post({DesktopEvent::Kind::IconResults, 0, false});
    }
    NodeCompat::wake_main_loop();
  }
}

}  // namespace

bool extract_icon(qjs::Context& cx, const qjs::rest<qjs::Value>& args) {
  if (args.size() < 4 || !args[0].isString() || !args[1].isString() || !JS_IsNumber(args[2].get()) ||
      !args[3].isFunction())
    return false;
  double size = 0;
  if (JS_ToFloat64(cx.ctx, &size, args[2].get()) < 0) throw qjs::exception(cx.ctx);
  // Written so that NaN is refused too. The range applies before truncation: 16.9 becomes 16, but
  // 256.5 is refused.
  if (!(size >= kMinSize && size <= kMaxSize)) return false;
  std::string source = args[0].toString();
  std::string destination = args[1].toString();
  if (source.empty() || destination.empty()) return false;
  if (!ensure_hotkey_window()) return false;
  // This runs callbacks of earlier jobs, which may queue jobs themselves, so the limit is checked
  // afterwards.
  deliver_icon_results(false);

  IconState& s = state();
  {
    std::lock_guard lock(s.mutex);
    // A job being rendered has already left the queue and does not count.
    if (s.jobs.size() >= kMaxWaiting) return false;
  }
  auto job = std::make_unique<IconJob>(IconJob{std::move(source), std::move(destination),
                                               static_cast<int>(std::trunc(size)), false, cx.ctx, args[3]});
  {
    std::lock_guard lock(s.mutex);
    if (!s.worker_started) {
      try {
        plim::start_thread(worker).detach();
      } catch (const std::exception& e) {
        engine_log()->error("[QjsClipboard] failed to start icon worker: {}", e.what());
        return false;  // the job and its callback reference go with it
      }
      s.worker_started = true;
    }
    s.undelivered.insert(job.get());
    s.jobs.push_back(job.release());
  }
  s.wake.notify_one();
  return true;
}

void deliver_icon_results(bool clear_posted) {
  IconState& s = state();
  std::deque<IconJob*> finished;
  {
    std::lock_guard lock(s.mutex);
    finished.swap(s.done);
    // Cleared under the same lock as the swap: a job that finishes later sees false and posts a
    // new event.
    if (clear_posted) s.results_posted = false;
  }
  for (IconJob* raw : finished) {
    std::unique_ptr<IconJob> job(raw);
    {
      std::lock_guard lock(s.mutex);
      s.undelivered.erase(raw);
    }
    // The callback may have been released since the job was queued, even by an earlier callback of
    // this loop.
    if (!job->context || !job->callback.isFunction()) continue;
    JSValue ok = JS_NewBool(job->context, job->ok);
    run_desktop_callback(job->context, job->callback, 1, &ok, "extractIcon callback");
  }
}

void release_callbacks() {
  IconState& s = state();
  std::lock_guard lock(s.mutex);
  // The jobs themselves stay allocated, because a list or the worker still points to them.
  for (IconJob* job : s.undelivered) {
    job->callback = qjs::Value();
    job->context = nullptr;
  }
}

}  // namespace IconExtractor
