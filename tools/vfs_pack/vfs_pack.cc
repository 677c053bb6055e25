// vfs_pack: turns a list of files into the embedded file tables of an executable or library.
//
//   vfs_pack <list> <out-dir> <symbol-prefix>
//
// <list> holds one file per line: "<table>\t<vfs path>\t<source path>", optionally
// followed by "\traw". Tables are registered in ascending order, rows in list order.
// Every file is stored as a "VFSZ" entry (the magic, the decoded size as u64
// little-endian and one zstd frame), except raw rows, stored as they are: files read on
// every start, where decompressing would cost more than the space saved.
//
// Output: <prefix>.bin (all entries back to back), <prefix>.S (pulls the blob in with
// .incbin, so large files cost nothing at compile time) and <prefix>.cc (the row
// tables, one static registration per table and the function <prefix>_linked(), which a
// library that packs files calls so that its tables are linked with it). Files are rewritten only when their
// content changes, so an unchanged pack triggers no recompilation.
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
  std::string vfs_path;
  std::string source;
  bool raw = false;
  uint64_t offset = 0;
  uint64_t size = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "vfs_pack: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_if_changed(const std::string& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == content) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.write(content.data(), static_cast<std::streamsize>(content.size()))) die("cannot write " + path);
}

std::string compress_entry(const std::string& data) {
  std::string out = "VFSZ";
  uint64_t n = data.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  // Small files dominate; a high level costs little and keeps the executable lean.
  int level = data.size() > (4u << 20) ? 6 : 19;
  size_t r = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), level);
  if (ZSTD_isError(r)) die(std::string("zstd: ") + ZSTD_getErrorName(r));
  frame.resize(r);
  return out + frame;
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c < 0x20 || c >= 0x7f) { char buf[8]; std::snprintf(buf, sizeof buf, "\\%03o", c); out += buf; }
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: vfs_pack <list> <out-dir> <symbol-prefix>");
  const std::string list_path = argv[1], out_dir = argv[2], prefix = argv[3];

  std::map<int, std::vector<Row>> tables;
  std::istringstream list(read_file(list_path));
  std::string line;
  while (std::getline(list, line)) {
    if (line.empty()) continue;
    size_t a = line.find('\t'), b = line.find('\t', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) die("malformed list line: " + line);
    std::string source = line.substr(b + 1);
    const size_t c = source.find('\t');
    const bool raw = c != std::string::npos && source.substr(c + 1) == "raw";
    if (c != std::string::npos && !raw) die("malformed list line: " + line);
    if (raw) source.resize(c);
    tables[std::stoi(line.substr(0, a))].push_back({line.substr(a + 1, b - a - 1), source, raw});
  }

  std::string blob;
  for (auto& [index, rows] : tables) {
    for (Row& row : rows) {
      while (blob.size() % 8) blob.push_back('\0');
      std::string entry = row.raw ? read_file(row.source) : compress_entry(read_file(row.source));
      if (row.raw && entry.compare(0, 4, "VFSZ") == 0) die("a raw file cannot start with VFSZ: " + row.source);
      row.offset = blob.size();
      row.size = entry.size();
      blob += entry;
    }
  }
  if (blob.empty()) blob.push_back('\0');

  const std::string bin_path = out_dir + "/" + prefix + ".bin";
  write_if_changed(bin_path, blob);

  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(fnv1a(blob)));
  std::ostringstream s;
  // The digest label makes the assembler input change whenever the blob does, so no
  // compiler cache can hand back an object that embeds older bytes.
  s << "  .section .rodata." << prefix << ",\"a\"\n"
    << "  .balign 16\n"
    << "  .globl " << prefix << "_data\n"
    << "  .hidden " << prefix << "_data\n"
    << prefix << "_data:\n"
    << ".L" << prefix << "_digest_" << digest << ":\n"
    << "  .incbin " << c_string(bin_path) << "\n"
    << "  .section .note.GNU-stack,\"\",@progbits\n";
  write_if_changed(out_dir + "/" + prefix + ".S", s.str());

  std::ostringstream cc;
  cc << "// Generated by vfs_pack: embedded file tables. Do not edit.\n"
     << "#include \"content/vfs.h\"\n\n"
     << "extern \"C\" const unsigned char " << prefix << "_data[];\n\n"
     << "namespace {\n\n";
  for (auto& [index, rows] : tables) {
    cc << "const vfs::EmbeddedFile table_" << index << "[] = {\n";
    for (const Row& row : rows)
      cc << "    {" << c_string(row.vfs_path) << ", " << prefix << "_data + " << row.offset << ", " << row.size
         << "u, nullptr, 0},\n";
    cc << "};\n\n";
  }
  // One registration per table, defined in table order: within one translation unit
  // static initialisers run in definition order.
  for (auto& [index, rows] : tables)
    cc << "const bool registered_" << index << " = (vfs::Vfs::GetInstance()->register_entries(table_" << index
       << ", " << rows.size() << "), true);\n";
  cc << "\n}  // namespace\n\n";
  // A library that packs files refers to this symbol, so a program linking the library
  // also links the tables (an unreferenced archive member would be dropped with them).
  cc << "extern \"C\" bool " << prefix << "_linked() { return true; }\n";
  write_if_changed(out_dir + "/" + prefix + ".cc", cc.str());
  return 0;
}
