# mDNS discovery: Avahi's embeddable responder core (no daemon, no D-Bus) and
# its threaded event loop from avahi-common.
pkg_check_modules(AVAHI_CORE REQUIRED IMPORTED_TARGET avahi-core)
target_link_libraries(qf_app PUBLIC PkgConfig::AVAHI_CORE)
