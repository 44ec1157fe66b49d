/*
 * Asks the service manager over the system bus whether a named unit is running. A query opens its
 * own connection, has the manager load the unit, and uses the object path from that reply to read
 * the unit's state properties one at a time. A failure at any of these steps gives kUnknown, apart
 * from the answers that say the unit does not exist. Small owning types release the connection,
 * the reply and the errors on each return.
 */
#include "platform/system_unit.h"

#include <cstring>
#include <memory>

#include <systemd/sd-bus.h>

namespace platform {

namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// sd_bus_error owns its texts; freed on every path.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

// A string property of the unit's object; false on any error.
bool UnitProperty(sd_bus* bus, const char* path, const char* name, std::string& value) {
  BusError error;
  char* text = nullptr;
  if (sd_bus_get_property_string(bus, kManagerName, path, kUnitInterface, name, &error.error, &text) < 0) return false;
  // The library allocates the text for the caller, so it is copied and then freed.
  value = text;
  std::free(text);
  return true;
}

}  // namespace

SystemUnitState QuerySystemUnit(const std::string& unitName, std::chrono::milliseconds timeout) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return SystemUnitState::kUnknown;
  Bus bus(raw);
  const auto usec = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  // The limit applies to each call on its own, so a whole query may take longer than `timeout`.
  if (sd_bus_set_method_call_timeout(bus.get(), usec) < 0) return SystemUnitState::kUnknown;

  BusError error;
  sd_bus_message* rawReply = nullptr;
  if (sd_bus_call_method(bus.get(), kManagerName, kManagerPath, kManagerInterface, "LoadUnit", &error.error,
                         &rawReply, "s", unitName.c_str()) < 0) {
    return sd_bus_error_has_name(&error.error, kNoSuchUnit) ? SystemUnitState::kNotFound : SystemUnitState::kUnknown;
  }
  Message reply(rawReply);
  const char* path = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &path) < 0 || path == nullptr) return SystemUnitState::kUnknown;
  // The path read above points into the reply, so it is copied to stand on its own.
  const std::string unitPath = path;

  std::string loadState, activeState, subState;
  if (!UnitProperty(bus.get(), unitPath.c_str(), "LoadState", loadState)) return SystemUnitState::kUnknown;
  if (loadState == "not-found") return SystemUnitState::kNotFound;
  if (!UnitProperty(bus.get(), unitPath.c_str(), "ActiveState", activeState) ||
      !UnitProperty(bus.get(), unitPath.c_str(), "SubState", subState))
    return SystemUnitState::kUnknown;
  // Both states are needed: a one-shot unit that stays "active" with SubState "exited" has no
  // running process and counts as kNotRunning.
  return activeState == "active" && subState == "running" ? SystemUnitState::kRunning
                                                          : SystemUnitState::kNotRunning;
}

}  // namespace platform
