#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "modules/desktop/clipboard_image.h"
#include "modules/desktop/clipboard_contents.h"
#include "modules/desktop/clipboard_module.h"
#include "modules/desktop/desktop_queries.h"
#include "platform/x11/desktop_service.h"
#include "support/special_files.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "clipboard_fixture.h"
#include "x11_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace clipboard_testing;
using testing_support::run_process;
using testing_support::TempDir;

TEST(ClipboardText, BothWaysWithXclipAndXsel) {
  Clipboard c;
  const std::string big(600 * 1024, 'q');  // above one request: incremental both ways
  for (const std::string& text : {std::string("plain"), std::string("Grüße, 日本語, 😀 and\nlines"), std::string(), big}) {
    SCOPED_TRACE(text.substr(0, 20));
    ASSERT_EQ(c.run("clipboard.setText(" + js_string(text) + ")"), "true");
    EXPECT_EQ(xclip_out("UTF8_STRING"), text);
    EXPECT_EQ(sh("xsel --clipboard --output"), text);
    EXPECT_EQ(c.run("clipboard.getText() === " + js_string(text)), "true");

    std::filesystem::path in = c.dir.write("in.txt", text + "x");
    xclip_in("UTF8_STRING", in.string());
    EXPECT_EQ(c.run("clipboard.hasText() + ',' + clipboard.hasImage() + ',' + clipboard.hasFiles()"), "true,false,false");
    EXPECT_EQ(c.run("clipboard.getText() === " + js_string(text + "x")), "true");
  }
  sh("printf 'from xsel' | xsel --clipboard --input");
  // xsel, too, takes the selection from the background.
  EXPECT_TRUE(testing_support::eventually([] { return sh("xsel --clipboard --output") == "from xsel"; }));
  EXPECT_EQ(c.run("clipboard.getText()"), "from xsel");
  EXPECT_EQ(c.run("[clipboard.setText(), clipboard.setText(5)].join()"), "false,false");
}

TEST(ClipboardText, SequenceCountsOwnerChanges) {
  Clipboard c;
  const double before = std::stod(c.run("clipboard.sequenceNumber()"));
  xclip_in("UTF8_STRING", c.dir.write("a.txt", "a").string());
  double after = before;
  EXPECT_TRUE(testing_support::eventually([&] { return (after = std::stod(c.run("clipboard.sequenceNumber()"))) > before; }));
  ASSERT_EQ(c.run("clipboard.setText('ours')"), "true");
  EXPECT_TRUE(testing_support::eventually([&] { return std::stod(c.run("clipboard.sequenceNumber()")) > after; }));
}

TEST(ClipboardText, HandedToAClipboardManagerWhenTheServiceStops) {
  x11_testing::Peer manager(
      {"/usr/bin/python3", testing_support::source_path("tests/modules/desktop/peers/clipboard_manager.py")});
  ASSERT_EQ(manager.wait_line("managing"), "");
  Clipboard c;
  ASSERT_EQ(c.run("clipboard.setText('outlives us ✓')"), "true");
  platform::x11::DesktopService::instance().stop();
  const std::string saved = manager.wait_line("saved:");
  EXPECT_NE(saved.find("UTF8_STRING"), std::string::npos) << saved;
  EXPECT_EQ(xclip_out("UTF8_STRING"), "outlives us ✓");
}

TEST(ClipboardText, ReadFromAStalledOwnerGivesUp) {
  engine_testing::EngineLogCapture log;
  Clipboard c;
  // An owner that never answers: a window that takes the selection and then sleeps.
  x11_testing::Peer owner({"/usr/bin/python3", "-c",
                           "from Xlib import display, X\n"
                           "import sys\n"
                           "d = display.Display(); w = d.screen().root.create_window(0, 0, 1, 1, 0, 0)\n"
                           "w.set_selection_owner(d.intern_atom('CLIPBOARD'), X.CurrentTime); d.sync()\n"
                           "print('owned', flush=True); sys.stdin.read()\n"});
  ASSERT_EQ(owner.wait_line("owned"), "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.run("clipboard.getText()"), "");
  const auto took = std::chrono::steady_clock::now() - start;
  // The first text target gives up after about 1 s without progress, and the others are
  // not tried; the upper bound only tells a read that gives up from one that never does.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 20s);
  // The log names the bound that ended the read.
  EXPECT_NE(log.text().find("clipboard read of UTF8_STRING gave up: no progress for 1000 ms"), std::string::npos)
      << log.text();
}

x11_testing::Peer unruly_owner(const std::string& mode) {
  return x11_testing::Peer(
      {"/usr/bin/python3", testing_support::source_path("tests/modules/desktop/peers/unruly_clipboard_owner.py"), mode});
}

// Owners that answer too slowly, with something that is not text, or with ill-formed text.
// The slow one is given up on at the read's total time (it never stalls long enough to
// be given up on otherwise), and the next owner is read as usual.
TEST(ClipboardText, UnrulyOwners) {
  Clipboard c;
  const struct {
    const char* mode;
    std::string text;  // a script expression
    std::string logged;
  } cases[] = {
      {"trickle", "''", "clipboard read of UTF8_STRING gave up: not complete within 5000 ms"},
      {"wrong-type", "''", ""},
      {"bad-utf8", "'ok' + '\\ufffd'.repeat(7) + 'end'", ""},  // each ill-formed sequence once
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    engine_testing::EngineLogCapture log;
    x11_testing::Peer owner = unruly_owner(k.mode);
    ASSERT_EQ(owner.wait_line("owned"), "");
    EXPECT_EQ(c.run("clipboard.getText() === " + k.text), "true");
    EXPECT_NE(log.text().find(k.logged), std::string::npos) << log.text();
  }
}

size_t resident_bytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// An owner that floods an incremental answer: the read stops at its limit, and the owner,
// whose last chunk is never taken, sends no more than that chunk beyond it.
TEST(ClipboardText, ReadStopsAtItsLimit) {
  ASSERT_EQ(platform::x11::DesktopService::instance().ensure_started(), 0);
  auto selection = platform::x11::DesktopService::instance().clipboard();
  x11_testing::Peer owner = unruly_owner("flood");
  ASSERT_EQ(owner.wait_line("owned"), "");
  constexpr size_t kLimit = size_t{1} << 20;
  constexpr size_t kChunk = 60 * 1024;  // the owner's
  const platform::x11::ClipboardRead read = selection->read("UTF8_STRING", kLimit);
  EXPECT_EQ(read.status, platform::x11::ClipboardRead::Status::too_large);
  EXPECT_TRUE(read.bytes.empty());
  ASSERT_TRUE(owner.send("total"));
  EXPECT_LE(std::stoul(owner.wait_line("total ")), kLimit + kChunk);
}

// A client that asks for our 8 MiB text 300 times, from 300 windows, and takes nothing:
// it holds kTransfersPerClient transfers at once, all sharing the one copy we hold, and
// they end when its windows go.
TEST(ClipboardText, HoardingRequestorHoldsBoundedTransfers) {
  Clipboard c;
  ASSERT_EQ(c.run("clipboard.setText('x'.repeat(8 << 20))"), "true");
  auto selection = platform::x11::DesktopService::instance().clipboard();
  const size_t before = resident_bytes();
  constexpr size_t kHeld = platform::x11::ClipboardSelection::kTransfersPerClient;
  x11_testing::Peer hoarder(
      {"/usr/bin/python3", testing_support::source_path("tests/modules/desktop/peers/hoarding_requestor.py"), "300"});
  EXPECT_EQ(hoarder.wait_line("incr "), std::to_string(kHeld) + " refused " + std::to_string(300 - kHeld) + " other 0");
  EXPECT_EQ(selection->transfers(), kHeld);
  // A copy per transfer would be 64 MiB.
  EXPECT_LT(resident_bytes(), before + (size_t{16} << 20));
  ASSERT_TRUE(hoarder.send("leave"));
  ASSERT_EQ(hoarder.wait_line("left"), "");
  EXPECT_TRUE(testing_support::eventually([&] { return selection->transfers() == 0; }));
}

// A 2x1 PNG: an opaque red pixel and a half-transparent blue one.
std::string write_fixture_png(Clipboard& c) {
  const std::string path = c.file("two.png");
  sh("convert -size 2x1 xc:none -fill 'rgba(255,0,0,1)' -draw 'point 0,0' -fill 'rgba(0,0,255,0.50196)' "
     "-draw 'point 1,0' PNG32:'" + path + "'");
  return path;
}

TEST(ClipboardImage, SetImageOffersPngAndWhiteBlendedBmp) {
  Clipboard c;
  const std::string png = write_fixture_png(c);
  ASSERT_EQ(c.run("clipboard.setImage(" + js_string(png) + ")"), "true");
  EXPECT_EQ(xclip_out("image/png"), testing_support::read_file(png));  // the file's own bytes
  const std::string bmp = xclip_out("image/bmp");
  ASSERT_EQ(bmp.size(), 14u + 40 + 2 * 4);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  const auto px = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bmp[54 + i])); };
  EXPECT_EQ((std::vector<unsigned>{px(0), px(1), px(2), px(3)}), (std::vector<unsigned>{0, 0, 255, 255}));
  // Blue at alpha 128 over white: blue stays 255, red and green (0 * a + 255 * 127 + 127) / 255 = 127.
  EXPECT_EQ((std::vector<unsigned>{px(4), px(5), px(6), px(7)}), (std::vector<unsigned>{255, 127, 127, 255}));
  EXPECT_EQ(c.run("clipboard.hasImage() + ',' + clipboard.hasText()"), "true,false");

  const std::string jpeg = c.file("photo.jpg");
  sh("convert -size 7x5 gradient:red-blue '" + jpeg + "'");
  ASSERT_EQ(c.run("clipboard.setImage(" + js_string(jpeg) + ")"), "true");
  const std::string out = c.file("from-jpeg.png");
  sh("xclip -selection clipboard -t image/png -o > '" + out + "'");
  EXPECT_EQ(sh("identify -format '%m %wx%h' '" + out + "'"), "PNG 7x5");

  const std::string text = c.dir.write("not-image.txt", "hello").string();
  for (const std::string& bad : {text, c.file("missing.png"), c.dir.path().string()})
    EXPECT_EQ(c.run("clipboard.setImage(" + js_string(bad) + ")"), "false") << bad;
  EXPECT_EQ(c.run("clipboard.setImage()"), "false");
}

TEST(ClipboardImage, GetImageWritesPngOrBmpFromOtherOwners) {
  Clipboard c;
  const std::string png = write_fixture_png(c);
  xclip_in("image/png", png);
  EXPECT_EQ(c.run("clipboard.hasImage()"), "true");
  const std::string as_png = c.file("out.PNG"), as_bmp = c.file("out.bmp");
  const std::string answer = c.run("JSON.stringify(clipboard.getImage(" + js_string(as_png) + "))");
  ASSERT_TRUE(std::filesystem::exists(as_png));
  EXPECT_EQ(answer, R"({"width":2,"height":1,"bytes":)" + std::to_string(std::filesystem::file_size(as_png)) + "}");
  EXPECT_EQ(sh("identify -format '%m %wx%h' '" + as_png + "'"), "PNG 2x1");
  EXPECT_EQ(c.run("JSON.stringify(clipboard.getImage(" + js_string(as_bmp) + "))"),
            R"({"width":2,"height":1,"bytes":62})");
  EXPECT_EQ(sh("identify -format '%m %wx%h' '" + as_bmp + "'"), "BMP3 2x1");

  // An image whose alpha is all zero is written opaque.
  const std::string clear = c.file("clear.png");
  sh("convert -size 1x1 xc:'rgba(10,20,30,0)' PNG32:'" + clear + "'");
  xclip_in("image/png", clear);
  const std::string opaque = c.file("opaque.png");
  EXPECT_EQ(c.run("clipboard.getImage(" + js_string(opaque) + ").width"), "1");
  EXPECT_EQ(sh("convert '" + opaque + "' -format '%[pixel:p{0,0}]' info:"), "srgba(10,20,30,1)");

  EXPECT_EQ(c.run("JSON.stringify(clipboard.getImage())"), R"({"width":0,"height":0,"bytes":0})");
  EXPECT_EQ(c.run("JSON.stringify(clipboard.getImage(" + js_string(c.file("no/such/dir.png")) + "))"),
            R"({"width":0,"height":0,"bytes":0})");
}

// Neither reading an image for the clipboard nor writing the clipboard's image opens a
// FIFO, a socket, a device or a link to the FIFO for real: each call answers its failure
// at once and leaves the special file as it was.
TEST(ClipboardImage, SpecialFilesAnswerFailureAtOnce) {
  Clipboard c;
  xclip_in("image/png", write_fixture_png(c));
  const testing_support::SpecialFiles special(c.dir, ".png");
  for (const auto& [label, path] : special.cases()) {
    SCOPED_TRACE(label);
    EXPECT_EQ(c.run("clipboard.setImage(" + js_string(path) + ")"), "false");
    EXPECT_EQ(c.run("JSON.stringify(clipboard.getImage(" + js_string(path) + "))"), R"({"width":0,"height":0,"bytes":0})");
  }
  EXPECT_TRUE(std::filesystem::is_fifo(c.file("fifo.png")));
  EXPECT_EQ(c.run("clipboard.getImage(" + js_string(c.file("real.png")) + ").width"), "2");
}

TEST(ClipboardFiles, BothWaysWithXclip) {
  Clipboard c;
  ASSERT_EQ(c.run(R"(clipboard.setFiles(['/tmp/a b.txt', '/home/ü/100%.png']))"), "true");
  EXPECT_EQ(xclip_out("text/uri-list"), "file:///tmp/a%20b.txt\r\nfile:///home/%C3%BC/100%25.png");
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b.txt\nfile:///home/%C3%BC/100%25.png");
  EXPECT_EQ(c.run("JSON.stringify(clipboard.getFiles()) + clipboard.hasFiles()"), R"(["/tmp/a b.txt","/home/ü/100%.png"]true)");

  const std::string list = c.dir.write("list", "# comment\r\nfile:///x/y%20z\r\nhttp://host/a\r\nfile://localhost/w\r\n").string();
  xclip_in("text/uri-list", list);
  EXPECT_EQ(c.run("clipboard.hasFiles() + JSON.stringify(clipboard.getFiles())"), R"(true["/x/y z","/w"])");
}

TEST(ClipboardFiles, SetFilesLimits) {
  Clipboard c;
  const std::pair<const char*, const char*> cases[] = {
      {"clipboard.setFiles([])", "false"},
      {"clipboard.setFiles(['relative/path'])", "false"},
      {"clipboard.setFiles(['/a', 1])", "false"},
      {"clipboard.setFiles('/a')", "false"},
      {"clipboard.setFiles(['/a\\u0000b'])", "false"},
      {"clipboard.setFiles(Array(16385).fill('/a'))", "false"},
      {"clipboard.setFiles(Array(16384).fill('/a'))", "true"},
      {"clipboard.setFiles(['/' + 'x'.repeat(0x800000 - 3)])", "true"},
      {"clipboard.setFiles(['/' + 'x'.repeat(0x800000 - 2)])", "false"},
      {"clipboard.setFiles({length: 1, get 0() { throw new Error('boom'); }})", "false"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(c.run(code), want) << code;
  EXPECT_EQ(c.run("try { clipboard.setFiles(['/a', { toString() { return 1; } }]); } catch (e) { 'threw' }"), "false");
  EXPECT_EQ(c.run("const a = ['/a']; Object.defineProperty(a, 1, { get() { throw new Error('boom'); } });"
                  "try { clipboard.setFiles(a) } catch (e) { e.message }"),
            "boom");
}

TEST(ClipboardImageCodec, RefusesOversizedImagesBeforeDecoding) {
  // A PNG header announcing 0x4001 x 0x1000 pixels, one more row than the limit allows.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                              0, 0, 0x40, 0x01, 0, 0, 0x10, 0, 8, 6, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(ClipboardImage::decode(png));
  EXPECT_TRUE(ClipboardImage::size_ok(0x4000, 0x1000));
  EXPECT_FALSE(ClipboardImage::size_ok(0x4001, 0x1000));
  EXPECT_FALSE(ClipboardImage::size_ok(0, 5));
  EXPECT_FALSE(ClipboardImage::decode({}));
}

// A BMP header that declares more pixel rows than the bytes hold is refused before the
// decoder reads the missing rows as zeros (seconds and the whole image's memory a time).
TEST(ClipboardImageCodec, RefusesBmpsShorterThanTheirRows) {
  // 14-byte file header, 40-byte info header, 24 bits a pixel, uncompressed.
  const auto bmp = [](int32_t width, int32_t height, size_t pixel_bytes) {
    std::vector<uint8_t> b(54 + pixel_bytes, 0);
    const auto put = [&](size_t at, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put(2, static_cast<uint32_t>(b.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<uint32_t>(width), 4);
    put(22, static_cast<uint32_t>(height), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    return b;
  };
  // Rows of 2 pixels take 8 bytes (6 padded to 4).
  const auto whole = ClipboardImage::decode(bmp(2, 3, 24));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 2);
  EXPECT_EQ(whole->height, 3);
  EXPECT_FALSE(ClipboardImage::decode(bmp(2, 3, 23)));
  EXPECT_FALSE(ClipboardImage::decode(bmp(8000, 8000, 10))) << "64 megapixels declared, 10 bytes present";
  std::vector<uint8_t> cut = bmp(2, 3, 24);
  cut.resize(30);
  EXPECT_FALSE(ClipboardImage::decode(cut)) << "cut inside its header";
}

}  // namespace

namespace {

TEST(ClipboardDesktop, CursorScreenAndWorkAreas) {
  Clipboard c;
  // A fresh Xvfb drops its first pointer moves: move until the server reports it there.
  c.run("clipboard.getCursorPos()");
  EXPECT_TRUE(testing_support::eventually([] {
    x11_testing::xdotool({"mousemove", "123", "45"});
    return sh("xdotool getmouselocation").rfind("x:123 y:45 ", 0) == 0;
  }));
  EXPECT_EQ(c.run("JSON.stringify(clipboard.getCursorPos())"), R"({"x":123,"y":45})");
  EXPECT_EQ(c.run("JSON.stringify(clipboard.getScreenSize())"), R"({"width":1280,"height":800})");
  // Without a window manager's work area the monitor is the work area.
  EXPECT_EQ(c.run("JSON.stringify(clipboard.getWorkArea())"), R"({"x":0,"y":0,"width":1280,"height":800})");
  sh("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 30, 1280, 740'");
  const std::pair<const char*, const char*> cases[] = {
      {"clipboard.getWorkArea()", R"({"x":0,"y":30,"width":1280,"height":740})"},
      {"clipboard.getWorkAreaAt(10.9, 10)", R"({"x":0,"y":30,"width":1280,"height":740})"},
      {"clipboard.getWorkAreaAt(-5000, 99999)", R"({"x":0,"y":30,"width":1280,"height":740})"},
      {"clipboard.getWorkAreaAt(10)", R"({"x":0,"y":0,"width":0,"height":0})"},
      {"clipboard.getWorkAreaAt('10', 10)", R"({"x":0,"y":0,"width":0,"height":0})"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(c.run(std::string("JSON.stringify(") + code + ")"), want) << code;
}

TEST(ClipboardDesktop, ModifiersAndPasteChord) {
  Clipboard c;
  EXPECT_EQ(c.run("clipboard.modifiersDown()"), "false");
  ASSERT_TRUE(x11_testing::xdotool({"keydown", "shift"}));
  EXPECT_EQ(c.run("clipboard.modifiersDown()"), "true");
  ASSERT_TRUE(x11_testing::xdotool({"keyup", "shift"}));
  EXPECT_EQ(c.run("clipboard.sendPaste() + ',' + clipboard.modifiersDown()"), "true,false");
}

TEST(ClipboardDesktop, SourceApplication) {
  Clipboard c;
  // In the foreground: the server knows a client by the process that connected, which
  // for a forking xclip has exited.
  sh("xclip -quiet -selection clipboard -i '" + c.dir.write("a.txt", "a").string() + "' >/dev/null 2>&1 &");
  ASSERT_TRUE(testing_support::eventually([] { return xclip_out("UTF8_STRING") == "a"; }));
  EXPECT_EQ(c.run("JSON.stringify(clipboard.getSourceApp())"), R"({"path":"/usr/bin/xclip","name":"xclip","guessed":false})");
  ASSERT_EQ(c.run("clipboard.setText('ours')"), "true");
  EXPECT_EQ(c.run("clipboard.getSourceApp()"), "null");

  const std::pair<const char*, const char*> names[] = {
      {"/usr/bin/xclip", "xclip"}, {"/opt/app/tool.bin", "tool"}, {"/home/u/.hidden", ".hidden"}, {"/a.b/c", "c"}};
  for (const auto& [path, name] : names) EXPECT_EQ(DesktopQueries::display_name(path), name) << path;
}

}  // namespace
