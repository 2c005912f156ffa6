// Stand-ins for the desktop's D-Bus peers in the sandbox, on private buses:
//
//   bus_standin notifications FILE   owns org.freedesktop.Notifications on the
//       session bus ($DBUS_SESSION_BUS_ADDRESS), appends the body of every
//       Notify call as one line to FILE, prints "ready" once it owns the name,
//       and serves until killed;
//   bus_standin wake                 owns org.freedesktop.login1 on the system
//       bus and sends PrepareForSleep(true), then PrepareForSleep(false), as
//       logind does around a suspend, and exits.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what, int r) {
  std::fprintf(stderr, "bus_standin: %s: %s\n", what, std::strerror(-r));
  return 1;
}

FILE* out = nullptr;

int onNotify(sd_bus_message* m, void*, sd_bus_error*) {
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  unsigned replaces = 0;
  if (int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body); r < 0) return r;
  std::fprintf(out, "%s\n", body);
  std::fflush(out);
  static unsigned id = 0;
  return sd_bus_reply_method_return(m, "u", ++id);
}

const sd_bus_vtable kNotifications[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int notifications(const char* path) {
  out = std::fopen(path, "a");
  if (out == nullptr) return fail("open", -errno);
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) return fail("session bus", r);
  if (int r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       kNotifications, nullptr);
      r < 0)
    return fail("vtable", r);
  if (int r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0); r < 0) return fail("name", r);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("process", r);
    if (r > 0) continue;
    if (r = sd_bus_wait(bus, UINT64_MAX); r < 0) return fail("wait", r);
  }
}

int wake() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) return fail("system bus", r);
  if (int r = sd_bus_request_name(bus, "org.freedesktop.login1", 0); r < 0) return fail("name", r);
  for (int start : {1, 0}) {
    if (int r = sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                   "b", start);
        r < 0)
      return fail("signal", r);
  }
  if (int r = sd_bus_flush(bus); r < 0) return fail("flush", r);
  sd_bus_flush_close_unref(bus);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "notifications") return notifications(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "wake") return wake();
  std::fprintf(stderr, "usage: bus_standin notifications FILE | wake\n");
  return 2;
}
