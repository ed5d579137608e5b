// The picture decoder this build made. The program finds it beside itself;
// the tests and the device harness, which run from other folders, are
// given this path (ServiceOptions::picture_decoder).
#pragma once

#include <string>

namespace qf::test {

std::string built_decoder_program();

// A stand-in that answers as a taken-over decoder would
// (tests/support/stub_decoder/main.cc); built for the unit tests only.
std::string stub_decoder_program();

}  // namespace qf::test
