/*
 * Delegates start and stop to two lower modules, shutting them down in reverse order.
 */
#include "reliable/runtime.hpp"

#include "reliable/protected_ops.hpp"
#include "transport/lower_layer_udp.hpp"

namespace runtime {

void Start() {
  lower_layer_udp::Start();
  protected_ops::Start();
}

void Stop() {
  protected_ops::Shutdown();
  lower_layer_udp::Finalize();
}

}  // namespace runtime
