/*
 * Runs each listed script in a DataEngine of its own, so no globals carry over, and passes when
 * the script's completion value reads "ok".
 */
#include <gtest/gtest.h>

#include "data_fixture.h"

namespace {

class BufferScripts : public testing::TestWithParam<const char*> {};

TEST_P(BufferScripts, Pass) {
  data_testing::DataEngine e;
  EXPECT_EQ(e.run_test_file(GetParam()), "ok");
}

INSTANTIATE_TEST_SUITE_P(Files, BufferScripts,
                         testing::Values("buffer_objects.js", "buffer_methods.js", "buffer_search.js",
                                         "buffer_statics.js", "string_decoder.js", "detached_buffers.js"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           // Cut at the first dot, as test names cannot contain one:
                           // "buffer_search.js" becomes buffer_search.
                           std::string name = param.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
