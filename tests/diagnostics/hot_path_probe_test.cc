/*
 * Checks the counter names, the JSON escaping of the run label and the report that joins both, all
 * on plain values without a running editor.
 */
#include <gtest/gtest.h>

#include "diagnostics/hot_path_probe.h"

namespace {

// Valid indexes run from 0 to 52; one step outside at either end gives "invalid" and not a null
// pointer.
TEST(HotPathProbe, CounterNamesCoverEveryIndex) {
  EXPECT_STREQ(hot_path_counter_name(0), "session.rich.started");
  EXPECT_STREQ(hot_path_counter_name(19), "full_scan.rich.count");
  EXPECT_STREQ(hot_path_counter_name(52), "native.code.linked_scroll_suppressed_echo");
  EXPECT_STREQ(hot_path_counter_name(53), "invalid");
  EXPECT_STREQ(hot_path_counter_name(-1), "invalid");
}

TEST(HotPathProbe, EscapesTheRunLabelByteByByte) {
  EXPECT_EQ(json_escape_probe_text("a\tb\"c\x01"), "a\\tb\\\"c\\u0001");
  EXPECT_EQ(json_escape_probe_text("\n\r\\\x1f"), "\\n\\r\\\\\\u001f");
  // Bytes from 0x80 up pass unchanged, even 0xFF, which is not valid UTF-8.
  EXPECT_EQ(json_escape_probe_text("caf\xC3\xA9\xFF"), "caf\xC3\xA9\xFF");
}

TEST(HotPathProbe, ReportListsEveryCounterInOrder) {
  HotPathProbe probe;
  probe.counters[1] = 7;
  const std::string report = format_hot_path_report(probe, "run\"1");
  // rfind with position 0 can match only at the start, so this compares the report's prefix.
  EXPECT_EQ(report.rfind("{\"schema\":\"engine.editor_hot_path_probe/v1\",\"scope\":\"process\",\"mode\":\"counts\","
                         "\"runLabel\":\"run\\\"1\",\"resetGeneration\":1,\"counters\":{\"session.rich.started\":0,"
                         "\"session.code.started\":7,",
                         0),
            0u);
  EXPECT_NE(report.find(",\"native.code.linked_scroll_suppressed_echo\":0}}"), std::string::npos);
  EXPECT_EQ(report.find(' '), std::string::npos);
  size_t members = 0;
  // Each member name ends in a quote and a colon, so counting that pair counts members: 6 + 53 =
  // 59. The label's escaped quote is followed by "1" and adds nothing.
  for (size_t p = report.find("\":"); p != std::string::npos; p = report.find("\":", p + 1)) ++members;
  EXPECT_EQ(members, 6u + 53u);  // five scalar members, "counters", 53 counters
}

}  // namespace
