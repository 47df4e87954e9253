// The LAN share record held in AppState::viewer while a share exists.
//
// Only what ending a share needs is here so far: the share switch, its server and the viewer sockets
// add their members when they land. A share is ended in one way on every road: while the `viewer`
// mutex is held it is taken out of the slot and close_viewer_session() is called on it.
#pragma once

#include <optional>
#include <variant>

#include "runtime/oneshot.h"
#include "runtime/watch.h"

namespace corvana::viewer {

struct ViewerSession {
  ViewerSession(std::optional<rt::OneshotSender<std::monostate>> shutdown, rt::WatchSender<bool> closed)
      : shutdown_tx(std::move(shutdown)), closed_tx(std::move(closed)) {}

  // Firing (or dropping) it stops the share's LAN server; taken when the share ends.
  std::optional<rt::OneshotSender<std::monostate>> shutdown_tx;
  // false while the share lives; true tells every open viewer socket of the share to close.
  rt::WatchSender<bool> closed_tx;
};

// Tells the share's viewer sockets to close and stops its LAN server (each step works without
// listeners). The caller holds the `viewer` mutex and drops the record afterwards. Not thread-safe on
// its own: one caller per record, which the mutex gives.
void close_viewer_session(ViewerSession& share);

}  // namespace corvana::viewer
