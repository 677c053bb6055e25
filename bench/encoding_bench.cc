// Throughput of the byte and string encodings: the vector paths against the scalar ones,
// and Buffer conversions in a script context against the same conversions in Node.js 20
// (run through encoding_bench.js when `node` is on the PATH). Prints MB/s and ratios.
//
//   encoding_bench [size-in-bytes] [rounds]

#include "bench_figures.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/vector_paths.h"
#include "engine/qjs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times each conversion over several rounds, keeps the fastest and turns it into MB/s. The first
// table calls the native functions directly on buffers made once in main; the second evaluates
// Buffer expressions in an engine context and sets them beside the figures a node child prints.
// The two sides of the second table meet only by row name, so a name changed here must change in
// the node script too.
double best_seconds(int rounds, const std::function<void()>& fn) {
  // Larger than a real round can take, so the first round replaces it; with 0 rounds it stays and
  // the rate comes out near 0.
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Decimal megabytes: 16777216 bytes in 0.01 s give about 1678 MB/s.
double mbps(size_t n, double seconds) { return static_cast<double>(n) / seconds / 1e6; }

// Names with spaces such as "utf8 ascii decode" survive, as each line is split at its last space.
// The map is empty when node does not run.
std::map<std::string, double> run_node(size_t size, int rounds) {
  return bench::read_figures("node " + std::string(ENCODING_BENCH_JS) + " " + std::to_string(size) + " " +
                              std::to_string(rounds) + " 2>/dev/null");
}

}  // namespace

int main(int argc, char** argv) {
  // The host's allocator policy, as its main sets it: the script rows measure what
  // scripts get there.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Up to 64 MiB of free memory at the top of the heap stays with the process, so repeated large
  // results can reuse pages already touched instead of faulting in new ones.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : (16u << 20);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<uint8_t> bytes(size);
  // 7919 is odd, so each block of 256 bytes holds all byte values, and i >> 8 shifts the sequence
  // from block to block. The script setup below fills its Buffer by the same formula.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7919 + (i >> 8)) & 0xff);
  std::string ascii(size, 'a');
  std::string out(2 * size + 4, '\0');  // room for hex, the longer of the two

  std::printf("processor: avx2 %s, ssse3 %s; %zu bytes, best of %d\n\n", NodeCompat::cpu_has_avx2() ? "yes" : "no",
              NodeCompat::cpu_has_ssse3() ? "yes" : "no", size, rounds);
  std::printf("%-22s %12s %12s %8s\n", "vector paths", "vector MB/s", "scalar MB/s", "ratio");
  using namespace NodeCompat::paths;
  // The functions capture main's buffers by reference, so these must outlive the table.
  struct PathCase {
    const char* name;
    std::function<void()> vector, scalar;
  };
  const uint8_t* p = bytes.data();
  const auto* a = reinterpret_cast<const uint8_t*>(ascii.data());
  // UTF-16 takes two bytes for each ASCII character.
  std::vector<uint8_t> wide(2 * size);
  const bool avx2 = NodeCompat::cpu_has_avx2();
  // Where there are two vector paths, the AVX2 one runs if the processor has it. The ASCII test
  // reads nothing but 'a' and the comparison gets the same buffer twice, so neither can stop early
  // and both go through all size bytes.
  const PathCase paths[] = {
      {"base64 encode", [&] { avx2 ? base64_encode_avx2(p, size, out.data()) : base64_encode_ssse3(p, size, out.data()); },
       [&] { base64_encode_scalar(p, size, out.data()); }},
      {"hex encode", [&] { hex_encode_ssse3(p, size, out.data()); }, [&] { hex_encode_scalar(p, size, out.data()); }},
      {"ascii test", [&] { (void)(avx2 ? is_ascii_avx2(a, size) : is_ascii_sse2(a, size)); },
       [&] { (void)is_ascii_scalar(a, size); }},
      {"ascii to utf16le", [&] { (void)(avx2 ? widen_ascii_avx2(a, size, wide.data()) : widen_ascii_sse2(a, size, wide.data())); },
       [&] { (void)widen_ascii_scalar(a, size, wide.data()); }},
      {"compare equal", [&] { (void)(avx2 ? mismatch_avx2(a, a, size) : mismatch_sse2(a, a, size)); },
       [&] { (void)mismatch_scalar(a, a, size); }},
  };
  for (const auto& c : paths) {
    // Rates count input bytes, so the longer output of hex and base64 does not raise them.
    const double v = mbps(size, best_seconds(rounds, c.vector));
    const double s = mbps(size, best_seconds(rounds, c.scalar));
    std::printf("%-22s %12.1f %12.1f %7.2fx\n", c.name, v, s, v / s);
  }

  // The same conversions as scripts see them: Buffer in an engine context.
  auto runtime = std::make_shared<qjs::Runtime>();
  auto context = std::make_shared<qjs::Context>(runtime);
  NodeCompat::Qjs::ensure_global_buffer(context);
  // One repeat of the text is 17 UTF-16 units, and 17/28 is more than a half, so the repeats cover
  // the slice of size / 2 units. For 16 MiB, 599187 repeats give 10186179 units, of which 8388608
  // are kept.
  context->eval(
      "globalThis.size = " + std::to_string(size) +
          ";"
          "globalThis.bytes = Buffer.alloc(size);"
          "for (let i = 0; i < size; ++i) bytes[i] = (i * 7919 + (i >> 8)) & 0xff;"
          "globalThis.text = 'h\\u00e9llo w\\u00f6rld \\u20ac \\u{1f600} '.repeat(Math.ceil(size / 28)).slice(0, size >> 1);"
          "globalThis.utf8 = Buffer.from(text, 'utf8');"
          "globalThis.b64 = bytes.toString('base64'); globalThis.hex = bytes.toString('hex');"
          "globalThis.asciiBytes = Buffer.alloc(size);"
          "for (let i = 0; i < size; ++i) asciiBytes[i] = (i * 31) & 0x7f;"
          "globalThis.latin1 = bytes.toString('latin1'); globalThis.asciiText = asciiBytes.toString('latin1');",
      "<setup>");
  // Asked of the script because the text mixes character widths: one repeat is 23 bytes in UTF-8
  // but 34 in UTF-16.
  const size_t utf8_size = static_cast<size_t>(context->eval("utf8.length", "<n>").as<double>());
  const size_t utf16_size = static_cast<size_t>(context->eval("2 * text.length", "<n>").as<double>());
  // n is the byte count the rate is based on. For base64 and hex it is the raw bytes in both
  // directions, not the longer text.
  struct ScriptCase {
    const char* name;
    const char* source;
    size_t n;
  };
  const ScriptCase cases[] = {
      {"utf8 decode", "utf8.toString('utf8')", utf8_size},
      {"utf8 encode", "Buffer.from(text, 'utf8')", utf8_size},
      {"base64 encode", "bytes.toString('base64')", size},
      {"base64 decode", "Buffer.from(b64, 'base64')", size},
      {"hex encode", "bytes.toString('hex')", size},
      {"hex decode", "Buffer.from(hex, 'hex')", size},
      {"latin1 decode", "bytes.toString('latin1')", size},
      {"latin1 encode", "Buffer.from(latin1, 'latin1')", size},
      {"ascii decode", "asciiBytes.toString('ascii')", size},
      {"ascii encode", "Buffer.from(asciiText, 'ascii')", size},
      {"utf16le decode", "bytes.toString('utf16le')", size},
      {"utf16le encode", "Buffer.from(text, 'utf16le')", utf16_size},
      {"utf8 ascii decode", "asciiBytes.toString('utf8')", size},
      {"utf8 ascii encode", "Buffer.from(asciiText, 'utf8')", size},
  };
  // The child has finished before our rows are timed, so the two do not compete for the processor.
  const auto node = run_node(size, rounds);
  std::printf("\n%-22s %12s %12s %8s\n", "Buffer in scripts", "ours MB/s", "node MB/s", "ratio");
  for (const auto& c : cases) {
    // A round includes compiling the short expression as well as running it.
    const double ours = mbps(c.n, best_seconds(rounds, [&] { context->eval(c.source, "<bench>"); }));
    const auto it = node.find(c.name);
    if (it == node.end()) {
      std::printf("%-22s %12.1f %12s %8s\n", c.name, ours, "-", "-");
    } else {
      std::printf("%-22s %12.1f %12.1f %7.2fx\n", c.name, ours, it->second, ours / it->second);
    }
  }
  if (node.empty()) std::printf("(node was not found: no comparison)\n");
  return 0;
}
