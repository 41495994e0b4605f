#pragma once
// Test control socket, compiled only with NUPI_TESTING. Any program on the
// shell switches it on by itself when NUPI_TEST_SOCKET names a socket path.
//
// Protocol: one JSON object per line in, one per line out, answered in order.
//   {"op":"eval","label":"main","js":"return 1+1"}  -> {"ok":true,"value":2}
//     the script is the body of an async function; its awaited value is answered
//   {"op":"windows"} -> {"ok":true,"value":[{"label","x","y","width","height",
//                        "visible","minimized","fullscreen","scale","url"}]}
//   {"op":"screenshot","label":"main","path":"/abs/file.png"} -> {"ok":true}
//   {"op":"ping"} -> {"ok":true,"value":"pong"}
// Failures answer {"ok":false,"error":"text"}.

#include <string_view>

namespace shell::test_control {

inline constexpr std::string_view SOCKET_ENV = "NUPI_TEST_SOCKET";

}  // namespace shell::test_control
