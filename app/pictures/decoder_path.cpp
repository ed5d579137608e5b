// Where this build made the decoder program: the path is given to this one
// source alone, so that no other source's compile depends on the folder
// the build runs in.
#include "app/pictures/decoder_run.h"

#ifndef QF_PICTURE_DECODER
#define QF_PICTURE_DECODER "quillfern-decoder"
#endif

namespace qf::app::pictures {

std::string built_decoder_program() { return QF_PICTURE_DECODER; }

}  // namespace qf::app::pictures
