// Whether other devices can reach this program through the computer's
// firewall, and the repair that lets them.
//
// What it is for: the firewall status the interface's network check shows
// (the current networks and, for each, whether an inbound rule allows this
// program), and the one-step repair. On Windows Firewall both run PowerShell
// scripts built and parsed here, with values passed Base64-encoded, never
// spliced into script text. Linux firewalls have neither per-program rules
// nor network profiles: this build reports the empty status (supported
// false) and refuses the repair with one sentence. The reachability probes
// of the network check itself live with the device's commands.
//
// Thread safety: stateless; every function may run on any thread. The
// functions that run PowerShell block until it has ended and belong on the
// blocking pool.
//
// Ownership: nothing is kept between calls; every status is a plain value
// the caller owns.
//
// Errors: reading never fails, a failure is carried in
// FirewallStatus::error. The repair fails with a text the interface shows
// unchanged (kFirewallFixUnsupported, kFirewallFixDenied).
#pragma once

// FirewallStatus, FirewallNetwork, read_firewall_status, fix_firewall,
// serialize_firewall_status; the PowerShell scripts and their parser.
#include "app/netcheck/firewall.h"
