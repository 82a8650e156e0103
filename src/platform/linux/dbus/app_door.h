#pragma once
// The running application's door on the session bus: its well-known name,
// the object and the interface other programs call. Shared by the
// application, which serves it, and by the programs that call it.
namespace murmurly::platform::door {

// Owned by the one running instance (GApplication's unique name).
inline constexpr const char* kBusName = "dev.murmurly.app";
inline constexpr const char* kObjectPath = "/dev/murmurly/app";
inline constexpr const char* kInterface = "dev.murmurly.App1";

inline constexpr const char* kIntrospection = R"(<node>
  <interface name="dev.murmurly.App1">
    <method name="Press"/>
    <method name="Release"/>
    <method name="Toggle"/>
    <method name="Cancel"/>
    <method name="ShowWindow"/>
    <method name="Quit"/>
    <property name="State" type="s" access="read"/>
  </interface>
</node>)";

}  // namespace murmurly::platform::door
