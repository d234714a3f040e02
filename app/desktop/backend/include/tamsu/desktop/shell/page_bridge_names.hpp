#pragma once
// The names the program and the web processes' module of the command bridge
// (web_process/bridge_module.cpp) share. The module sits in the folder
// kPageBridgeFolder beside the program and hands each of the page's
// messages over as a user message named kBridgeMessageName, its text a
// string; the reply is named kBridgeValueName (the reply's text) or
// kBridgeRefusalName (a refusal's). An event's script goes to the page as a
// user message named kBridgeEventName.

namespace tamsu::desktop::shell {

inline constexpr const char* kPageBridgeFolder = "tamsu-web-process";
inline constexpr const char* kBridgeMessageName = "tamsu-bridge";
inline constexpr const char* kBridgeValueName = "value";
inline constexpr const char* kBridgeRefusalName = "refusal";
inline constexpr const char* kBridgeEventName = "tamsu-event";

}  // namespace tamsu::desktop::shell
