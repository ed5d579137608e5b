// The path is given to this one source alone (cmake/deps/90-harness.cmake,
// tests/CMakeLists.txt), so that no other source's compile depends on the
// folder the build runs in.
#include "support/decoder_program.h"

#ifndef QF_PICTURE_DECODER
#define QF_PICTURE_DECODER "quillfern-decoder"
#endif
#ifndef QF_STUB_DECODER
#define QF_STUB_DECODER "qf_stub_decoder"
#endif

namespace qf::test {

std::string built_decoder_program() { return QF_PICTURE_DECODER; }

std::string stub_decoder_program() { return QF_STUB_DECODER; }

}  // namespace qf::test
