#include "viewer/viewer_session.h"

namespace corvana::viewer {

void close_viewer_session(ViewerSession& share) {
  share.closed_tx.send(true);
  if (share.shutdown_tx) {
    auto shutdown = std::move(*share.shutdown_tx);
    share.shutdown_tx.reset();
    shutdown.send(std::monostate{});  // a server already gone is fine
  }
}

}  // namespace corvana::viewer
