// The product's mDNS responder: Avahi's embeddable core with its own worker
// thread, no daemon and no D-Bus. One instance serves one run.
//
// Thread safety: a Responder is driven by the one thread that created it;
// its worker only pushes into the run's EventChannel.
#pragma once

#include <string>
#include <vector>

#include "app/discovery/discovery.h"

namespace qf::app::discovery {

// Creates an Avahi responder per call.
ResponderFactory avahi_responder_factory();

// The TXT entries in the order they go on the wire, as Avahi serialises
// them (one length byte, then "key=value"); for tests of the entry order.
std::string avahi_txt_wire(const std::vector<TxtEntry>& txt);

}  // namespace qf::app::discovery
