/*
 * Latches launched_ on the first active report, so only later ones return true.
 */
#include "tray/reopen.h"

namespace halvern::tray {

bool ReopenRule::on_state(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive) return false;
  if (!launched_) {
    launched_ = true;
    return false;
  }
  return true;
}

}  // namespace halvern::tray
