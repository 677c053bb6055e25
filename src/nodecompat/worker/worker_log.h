#pragma once

#include <sstream>
#include <string>
#include <utility>

#include "engine/log_channel.h"

namespace QjsWorker {

// One "[QjsWorker]" line through the Node layer's log: the parts written one after
// another (texts as they are, numbers in decimal).
template <typename... Parts>
void log_line(int level, Parts&&... parts) {
  std::ostringstream out;
  out << "[QjsWorker] ";
  (out << ... << std::forward<Parts>(parts));
  NodeCompat::Qjs::write_log(level, out.str());
}

}  // namespace QjsWorker
