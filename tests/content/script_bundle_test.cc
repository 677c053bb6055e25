/*
 * Checks the script fingerprint against a separate Python computation, and the start-up loading of
 * a script tree against exact error texts. BundleTree does the set-up for the loading tests: it
 * writes main.js and script.json, then the receipt over them, seals the tree and fills the
 * manifest pointer by hand. Its error() then runs load_startup_artifact and returns the message,
 * empty on success. Files must be in place before finish() writes the receipt, while the manifest
 * can still be changed between calls of error().
 */
#include "content/script_bundle.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "content/script_tree_fixture.h"
#include "content/sha256.h"
#include "support/subprocess.h"
#include "support/deep_json.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::TempDir;

// The fingerprint as an independent program computes it: Python's json and hashlib.
std::vector<std::string> python_fingerprints(const std::vector<std::string>& documents) {
  TempDir dir;
  std::string args;
  // Documents go through numbered files, so control characters and quotes need no escaping on a
  // command line, and the script can find them by index.
  for (size_t i = 0; i < documents.size(); ++i) dir.write(std::to_string(i) + ".json", documents[i]);
  // Python keeps members in file order, drops the top-level fingerprint, writes with an indent of
  // 2 and unescaped non-ASCII text, adds a newline and hashes the UTF-8 bytes. The C++ side must
  // match this byte for byte.
  const auto result = testing_support::run_process(
      {"/usr/bin/python3", "-c",
       "import hashlib, json, sys\n"
       "for i in range(int(sys.argv[2])):\n"
       "    obj = json.load(open(f'{sys.argv[1]}/{i}.json', encoding='utf-8'))\n"
       "    obj.pop('fingerprint', None)\n"
       "    text = json.dumps(obj, indent=2, ensure_ascii=False) + '\\n'\n"
       "    print(hashlib.sha256(text.encode('utf-8')).hexdigest())\n",
       dir.path().string(), std::to_string(documents.size())});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  // A printed line is 64 hex digits and a newline, hence the step of 65. Two documents give 130
  // characters, read at 0 and 65; a cut-off last line is left out.
  for (size_t at = 0; at + 64 <= result.out.size(); at += 65) lines.push_back(result.out.substr(at, 64));
  return lines;
}

TEST(Fingerprint, EqualsAnIndependentComputation) {
  // The first two documents must give the same digest, as the fingerprint member is removed before
  // hashing. The others cover places where two JSON writers could differ: slashes and quotes,
  // non-ASCII text, control characters, member order, empty containers and an integer beyond the
  // signed 64-bit range.
  const std::vector<std::string> documents = {
      R"({})",
      R"({"fingerprint": "x"})",
      R"({"schema": 1, "kind": "plim-script", "fingerprint": "abc", "backend": "quickjs", "entry": "main.js"})",
      R"({"entry": "dir/sub/main.js", "note": "a/b\\c \"q\""})",
      R"({"text": "Grüße, 世界, emoji 😀, Ω"})",
      R"({"ctl": "\u0000\u0001\b\f\n\r\t\u001f\u007f end"})",
      R"({"z": 1, "a": 2, "m": [1, "x", {"k": "v"}], "o": {}, "e": []})",
      R"({"big": 18446744073709551615, "neg": -5, "t": true, "n": null})",
  };
  const auto expected = python_fingerprints(documents);
  // Must be an ASSERT, because the loop below indexes expected by document number.
  ASSERT_EQ(expected.size(), documents.size());
  for (size_t i = 0; i < documents.size(); ++i)
    EXPECT_EQ(compute_script_fingerprint(ordered_json::parse(documents[i])), expected[i]) << documents[i];
}

// A script tree at a folder of any name, with a script.json written by the test and the
// receipt roles it names; the manifest points at it as the ship layout would.
struct BundleTree {
  TempDir dir;
  fs::path root = dir / "tree";
  PlimManifest manifest;

  BundleTree(const std::function<void(ordered_json&)>& edit_script, const std::map<std::string, std::string>& roles = {},
             bool refingerprint = true) {
    dir.write("tree/main.js", "export function init() {}\n");
    ordered_json script = make_script_json(root, {});
    // Present in each tree made by this constructor, so that a row can name it as source map; its
    // two bytes are what the rows hash with sha256_hex("{}", 2).
    dir.write("tree/main.js.map", "{}");
    edit_script(script);
    // Recomputed after the edit so that the loader reaches the rule under test instead of stopping
    // at a stale fingerprint. The contains check matters because assigning through the key would
    // put back a member the edit had removed.
    if (refingerprint && script.contains("fingerprint")) script["fingerprint"] = compute_script_fingerprint(script);
    write_script(script.dump(2));
    finish(roles);
  }

  // Takes the text as it stands, with no fingerprint correction and no source map file, for
  // documents that are malformed or whose exact spelling matters.
  explicit BundleTree(const std::string& script_text, const std::map<std::string, std::string>& roles = {}) {
    dir.write("tree/main.js", "export function init() {}\n");
    write_script(script_text);
    finish(roles);
  }

  void write_script(const std::string& text) {
    // Empty text means a tree without script.json, not an empty file.
    if (!text.empty()) dir.write("tree/script.json", text);
  }

  void finish(const std::map<std::string, std::string>& roles) {
    std::string sha, error;
    // The receipt's digest comes back in sha and goes into the pointer below. Throwing from here
    // makes the constructor fail, so a test cannot go on with half a tree.
    if (!write_tree_receipt(root, "main.js", roles, 1, &sha, &error)) throw std::runtime_error(error);
    seal_tree(root);
    // Filled by hand and not by resolve_ship_layout, so the folder may be called "tree". The
    // pinned fingerprint and entry digest are left unset; tests that need them set them later.
    auto& p = manifest.script_artifact;
    p.has_script_artifact = true;
    p.script_artifact_root = root;
    p.script_receipt_path = root / "receipt.json";
    p.script_receipt_sha256 = sha;
    p.script_artifact_generation = 1;
    p.script_artifact_entry = "main.js";
  }

  std::string error() const {
    StartupArtifact artifact;
    std::string message;
    return load_startup_artifact(manifest, &artifact, &message) ? "" : message;
  }
};

TEST(ScriptBundle, ScriptJsonRules) {
  using Edit = std::function<void(ordered_json&)>;
  const Edit keep = [](ordered_json&) {};
  // The edit changes script.json and the map overrides receipt roles, so a row can break either
  // side. The first two rows are the accepted forms, without and with a source map. The same
  // correct source map is refused once the receipt lists it as "asset", and main.js is refused as
  // "bundle".
  const std::tuple<Edit, std::map<std::string, std::string>, std::string> rows[] = {
      {keep, {}, ""},
      {[](ordered_json& s) { s["source_map"] = "main.js.map"; s["source_map_sha256"] = sha256_hex("{}", 2); }, {}, ""},
      {[](ordered_json& s) { s["extra"] = 1; }, {}, "script.json contains unknown key 'extra'"},
      {[](ordered_json& s) { s.erase("entry_sha256"); }, {}, "script.json is missing 'entry_sha256'"},
      {[](ordered_json& s) { s["schema"] = 2; }, {}, "script.json schema/kind/fields are invalid"},
      {[](ordered_json& s) { s["kind"] = "plim-scripts"; }, {}, "script.json schema/kind/fields are invalid"},
      {[](ordered_json& s) { s["entry"] = 1; }, {}, "script.json schema/kind/fields are invalid"},
      {[](ordered_json& s) { s["backend"] = "nodejs"; }, {},
       "script.json fingerprint/backend/entry mismatch: backend is 'nodejs', the runtime configuration names 'quickjs'"},
      {[](ordered_json& s) { s["entry"] = "lib.js"; }, {},
       "script.json fingerprint/backend/entry mismatch: entry is 'lib.js', the runtime configuration names 'main.js'"},
      {[](ordered_json& s) { s["entry_sha256"] = std::string(64, '0'); }, {},
       "script.json fingerprint/backend/entry mismatch: entry_sha256 is not the digest of main.js"},
      {[](ordered_json& s) { s["source_map"] = "main.js.map"; }, {}, "script.json source map fields must appear together"},
      {[](ordered_json& s) { s["source_map"] = 1; s["source_map_sha256"] = 2; }, {}, "script.json source map fields are invalid"},
      {[](ordered_json& s) { s["source_map"] = "main.js.map"; s["source_map_sha256"] = sha256_hex("{}", 2); },
       {{"main.js.map", "asset"}}, "script source map does not match receipt"},
      {keep, {{"main.js", "bundle"}}, "script entry is not the receipt entry artifact"},
      {keep, {{"script.json", "asset"}}, "script.json receipt role must be manifest"},
  };
  // The temporary tree lives until the end of the full expression, so its folder still exists
  // while error() reads it.
  for (const auto& [edit, roles, expected] : rows) EXPECT_EQ(BundleTree(edit, roles).error(), expected) << expected;
}

// The fingerprint copies and writes the whole document: a deep one never gets that far.
TEST(ScriptBundle, DeepScriptJsonIsNotJson) {
  for (const auto& c : testing_support::kDepthCases) {
    // The outer object is one level itself, so depth - 1 arrays inside it give a document exactly
    // c.depth levels deep.
    const std::string error =
        BundleTree("{\"extra\":" + testing_support::nested_arrays(c.depth - 1) + "}").error();
    EXPECT_EQ(error.find("nests deeper than 1000 levels") != std::string::npos, !c.accepted) << c.depth << ": " << error;
    // An accepted depth still ends in an error, because the document is no valid script.json; what
    // differs is that the message is not about nesting.
    EXPECT_FALSE(error.empty()) << c.depth;
  }
}

// A nested value in a field the fingerprint writes out: refused for its type before the
// fingerprint's indented text (which grows with depth times width: gigabytes for a 1 MiB
// document 999 levels deep) is ever made.
TEST(ScriptBundle, NestedFieldValuesAreRefusedBeforeTheFingerprint) {
  // With the enclosing object this makes 999 levels, just inside the limit of 1000, so the parser
  // lets it through to the field checks.
  std::string deep = testing_support::nested_arrays(998);
  // The midpoint of the brackets lies inside the innermost array, where the wide list has to go to
  // get the deepest indentation.
  const size_t middle = deep.size() / 2;
  std::string wide;
  // Builds 200000 elements in 399999 characters. Indented by 2 at 999 levels, an element would
  // carry 1998 spaces, about 400 MB in total.
  for (int i = 0; i < 200000; ++i) wide += i ? ",1" : "1";
  deep.insert(middle, wide);
  for (const char* field : {"source_map", "source_map_sha256"}) {
    SCOPED_TRACE(field);
    ordered_json script = make_script_json(fs::path("/nowhere"), {});
    script["source_map"] = "main.js.map";
    script["source_map_sha256"] = std::string(64, '0');
    script["fingerprint"] = std::string(64, '0');
    std::string text = script.dump();
    // The closing quote and colon belong to the key, otherwise a search for source_map would also
    // fit source_map_sha256. The compact dump puts no space after the colon, so the value starts
    // right behind it.
    const std::string key = std::string("\"") + field + "\":";
    const size_t at = text.find(key) + key.size();
    // Finds the closing quote of the old value, so the replacement takes the string with both
    // quotes: for "main.js.map" that is 13 characters. It relies on the value having no escaped
    // quote.
    const size_t end = text.find('"', at + 1) + 1;
    text.replace(at, end - at, deep);
    // A message about the field's type, and not about the fingerprint, shows which check comes
    // first.
    EXPECT_EQ(BundleTree(text).error(), "script.json source map fields are invalid");
  }
}

TEST(ScriptBundle, FingerprintCoversMemberOrderAndValuesNotTheTextForm) {
  // Same members in another order, fingerprint left as computed for the original order.
  const auto reorder = [](ordered_json& s) {
    ordered_json reordered;
    // ordered_json keeps insertion order, so building a new object is what changes the order of
    // the members.
    for (const char* key : {"kind", "schema", "fingerprint", "backend", "entry", "entry_sha256"}) reordered[key] = s[key];
    s = reordered;
  };
  // The false keeps the constructor from recomputing the fingerprint, which would hide the change
  // of order.
  EXPECT_EQ(BundleTree(reorder, {}, false).error(),
            "script.json fingerprint/backend/entry mismatch: fingerprint does not match the file's content");

  // Compact text with escaped letters parses to the same object.
  TempDir probe;
  // The same content that BundleTree writes to its main.js, so the entry digest computed here also
  // fits the other tree.
  probe.write("main.js", "export function init() {}\n");
  std::string text = make_script_json(probe.path(), {}).dump();
  text.replace(text.find("main.js"), 7, "\\u006dain.js");
  text.replace(text.find("plim-script"), 11, "plim-\\u0073cript");
  EXPECT_EQ(BundleTree(text).error(), "");
}

TEST(ScriptBundle, ScriptJsonPresenceAndForm) {
  EXPECT_EQ(BundleTree("").error(), "");  // no script.json needed without a pinned fingerprint
  BundleTree pinned("");
  pinned.manifest.script_artifact.script_fingerprint = std::string(64, 'a');
  EXPECT_EQ(pinned.error(), "fingerprinted script artifact is missing script.json");
  EXPECT_EQ(BundleTree("[1]").error(), "script.json root must be object");
  // The byte 0xff cannot occur in UTF-8. Only the start of the message is compared, because the
  // rest is detail about the parse failure.
  EXPECT_EQ(BundleTree("{\"a\": \xff}").error().rfind("script.json is not valid UTF-8 JSON: ", 0), 0u);

  BundleTree tree([](ordered_json&) {});
  tree.manifest.script_artifact.script_fingerprint = std::string(64, 'a');
  EXPECT_EQ(tree.error(), "script.json fingerprint/backend/entry mismatch: fingerprint differs from the tree's folder "
                          "name " + std::string(64, 'a'));
  // The fingerprint is cleared first, or its mismatch would be reported again before the entry
  // digest is looked at.
  tree.manifest.script_artifact.script_fingerprint.clear();
  tree.manifest.script_artifact.script_entry_sha256 = std::string(64, 'a');
  EXPECT_EQ(tree.error(), "script pointer entry SHA does not match receipt");
  // The wrong entry digest is still set, so this also shows that a missing pointer is reported
  // first.
  tree.manifest.script_artifact.has_script_artifact = false;
  EXPECT_EQ(tree.error(), "script artifact pointer is missing");

  std::string error;
  // The pointer is still marked missing here, so the null output is noticed before the manifest is
  // examined.
  EXPECT_FALSE(load_startup_artifact(tree.manifest, nullptr, &error));
  EXPECT_EQ(error, "startup artifact output is null");
}

TEST(ScriptBundle, ManifestArtifactMustBeListedAsManifest) {
  ArtifactReceipt receipt;
  // The path is listed but with the role "asset", which counts as not listed for this purpose. The
  // root "/nowhere" is not there to be read, so the refusal comes from the receipt alone.
  receipt.artifacts.push_back({"script.json", std::string(64, 'a'), "asset"});
  nlohmann::ordered_json out;
  std::string error;
  EXPECT_FALSE(read_manifest_artifact_json("/nowhere", receipt, "script.json", &out, &error));
  EXPECT_EQ(error, "receipt is missing manifest artifact script.json");
}

}  // namespace
