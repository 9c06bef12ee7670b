// Iconifies one top-level window the way a window manager answers a request to do so: its
// WM_STATE property becomes IconicState and the window is unmapped. The tray test's X server runs
// no window manager, so this stands in for one.
//
//   x_iconify <window id, decimal or 0x hexadecimal>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::uint32_t kIconicState = 3;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

int Fail(const char* what) {
  std::fprintf(stderr, "x_iconify: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: x_iconify <window id>");
  char* end = nullptr;
  const unsigned long id = std::strtoul(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0' || id == 0 || id > UINT32_MAX) return Fail("not a window id");
  const auto window = static_cast<xcb_window_t>(id);

  std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get())) return Fail("cannot open the display");
  xcb_connection_t* c = connection.get();

  constexpr const char* kName = "WM_STATE";
  Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kName)), kName), nullptr));
  if (!atom) return Fail("cannot intern WM_STATE");

  // WM_STATE: the state, then the icon window (none).
  const std::uint32_t state[2] = {kIconicState, XCB_WINDOW_NONE};
  Reply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, atom->atom,
                                                       atom->atom, 32, 2, state)));
  if (error) return Fail("cannot set WM_STATE (no such window?)");
  error.reset(xcb_request_check(c, xcb_unmap_window_checked(c, window)));
  if (error) return Fail("cannot unmap the window");
  return 0;
}
