#pragma once

namespace net_testing {

// A port on loopback where connects are refused. A port found free by binding and closing can
// be taken by a test running beside, and the connect then hangs or is answered; nothing here
// listens on port 1, and binding it takes a privilege no test uses.
inline constexpr int kRefusedPort = 1;

}  // namespace net_testing
