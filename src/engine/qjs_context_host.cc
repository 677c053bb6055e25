/*
 * Creates and tears down script contexts, and reports a context that outlives its host's
 * ownership. Creation first releases whatever is held, then draws a generation number, obtains a
 * runtime, builds the context and installs its layers in a fixed order. Release uninstalls the
 * Node layer, frees the handlers, collects garbage and drops the references, with a weak pointer
 * showing whether other owners remain.
 */
#include "engine/script_stop.h"
#include "engine/qjs_context_host.h"

#include <fmt/format.h>
#include <quickjs-libc.h>

#include <atomic>
#include <cstdio>

#include "engine/engine_hooks.h"
#include "engine/log_channel.h"
#include "engine/native_console.h"
#include "engine/qjs.h"
#include "engine/shared_array_buffer_memory.h"

namespace {

// Starts at 1, since 0 marks a host without a context; atomic so that hosts on different threads
// draw distinct numbers.
std::atomic<uint64_t> next_generation{1};

constexpr size_t kMaxLabelBytes = 96;
constexpr size_t kSummaryModules = 12;

struct ModuleSummary {
  std::string text;
  size_t exports = 0;
};

ModuleSummary summarize_modules(const qjs::Context& context) {
  ModuleSummary summary;
  summary.text = "[";
  size_t listed = 0;
  for (const auto& module : context.modules) {
    summary.exports += module.exports.size();
    // Exports are added before this check, so the total covers every module even when names are
    // left out: 15 modules list 12 names and then ",...(+3)".
    if (listed == kSummaryModules) continue;
    if (listed++ > 0) summary.text += ",";
    summary.text += sanitize_context_label(module.name);
  }
  if (context.modules.size() > kSummaryModules)
    summary.text += fmt::format(",...(+{})", context.modules.size() - kSummaryModules);
  summary.text += "]";
  return summary;
}

void report_retained_context(uint64_t generation, const std::string& label, JSContext* handle, long owners,
                             const ModuleSummary& summary) {
  // Formatting can throw, for instance when memory runs out; the plain print to standard error
  // then still delivers the report.
  try {
    NodeCompat::Qjs::write_log(
        NodeCompat::Qjs::kLogError,
        fmt::format("[QjsLifetime] ContextRetained generation={} label={} context={} remaining_owners={} modules={} "
                    "exports={}; possible strong capture or unreleased owner; not proof of a cycle; runtime kept alive",
                    generation, label, fmt::ptr(handle), owners, summary.text, summary.exports));
  } catch (...) {
    std::fprintf(stderr,
                 "[QjsLifetime] ContextRetained generation=%llu label=%s context=%p remaining_owners=%ld modules=%s "
                 "exports=%zu; possible strong capture or unreleased owner; not proof of a cycle; runtime kept alive\n",
                 static_cast<unsigned long long>(generation), label.c_str(), static_cast<void*>(handle), owners,
                 summary.text.c_str(), summary.exports);
  }
}

}  // namespace

std::string sanitize_context_label(std::string_view label) {
  size_t cut = label.size();
  const bool truncated = cut > kMaxLabelBytes;
  if (truncated) {
    // The cut backs up over continuation bytes to the start of a sequence: a three-byte character
    // beginning at offset 95 is left out whole, keeping 95 bytes.
    cut = kMaxLabelBytes;
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out(label.substr(0, cut));
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) c = '?';
  }
  if (truncated) out += "...";
  return out;
}

QjsContextHost::~QjsContextHost() {
  try {
    release_context();
  } catch (...) {
  }
}

bool QjsContextHost::create(const QjsRuntimeOptions& options) {
  // Must come before the assignments below: releasing resets the generation to 0 and reports under
  // the old label.
  release_context();
  generation = next_generation.fetch_add(1);
  label = sanitize_context_label(options.label);
  runtime = options.runtime_provider ? options.runtime_provider() : std::make_shared<qjs::Runtime>();
  if (runtime) context = std::make_shared<qjs::Context>(runtime);
  if (!runtime || !runtime->rt || !context) return false;

  JSContext* ctx = context->ctx;
  js_std_init_handlers(runtime->rt);
  // After the library's handlers, which keep their buffer reference count to themselves:
  // message records must be able to hold shared memory while it travels.
  qjs::install_shared_array_buffer_memory(runtime->rt);
  std_handlers = true;
  js_init_module_std(ctx, "std");
  js_init_module_os(ctx, "os");
  js_init_module_bjson(ctx, "bjson");
  js_std_add_helpers(ctx, options.argc, options.argv);
  install_native_console(ctx);
  qjs::install_shared_memory_atomics(ctx, options.atomics_wait);
  if (options.node_compat) {
    if (auto install = engine_hooks().install_node_compat) {
      install(context, options.argc, options.argv, options.module_root, options.console_ctrl_handler);
    }
  }
  if (options.context_init_hook) options.context_init_hook(context);
  return true;
}

void QjsContextHost::release_context() {
  // Covers a fresh host, a repeated release and a creation that obtained a runtime but no context.
  if (!context) {
    if (std_handlers && runtime) js_std_free_handlers(runtime->rt);
    std_handlers = false;
    runtime.reset();
    generation = 0;
    return;
  }
  if (auto uninstall = engine_hooks().uninstall_node_compat) uninstall(context);

  JSRuntime* rt = JS_GetRuntime(context->ctx);
  JS_SetInterruptHandler(rt, nullptr, nullptr);
  if (std_handlers) js_std_free_handlers(rt);
  std_handlers = false;
  JS_RunGC(rt);

  // A weak pointer is not counted as an owner, so after the reset its count is exactly the other
  // holders.
  std::weak_ptr<qjs::Context> weak = context;
  // Kept only to print the address; the context may be gone by then.
  JSContext* handle = context->ctx;
  ModuleSummary summary;
  try {
    // Module names must be read while the context is still held; a failure here costs the report
    // its details but does not stop the teardown.
    summary = summarize_modules(*context);
  } catch (...) {
    summary = {};
  }
  context.reset();
  if (const long owners = weak.use_count(); owners > 0) {
    report_retained_context(generation, label, handle, owners, summary);
  }
  runtime.reset();
  generation = 0;
}
