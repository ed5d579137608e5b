// The tool bridge's options as the product runs it.
#include "app/mcp/mcp.h"
#include "app/pictures/pictures.h"
#include "app/platform/paths.h"
#include "app/runtime/timings.h"

namespace qf::app {

BridgeOptions::FitPicture decoder_fit_picture(std::string program) {
  return [program = std::move(program)](image::ByteView picture, std::uint32_t side) -> Result<BridgeOptions::Fitted> {
    const pictures::PictureJob job{pictures::PictureJob::Kind::kThumbnail, side, false};
    auto made = pictures::decode_picture_alone(program, picture, job);
    if (!made) return made.error();
    if (!made->thumbnail) return Error::corrupt("no thumbnail");
    return BridgeOptions::Fitted{made->size, std::move(*made->thumbnail)};
  };
}

BridgeOptions product_bridge_options() {
  BridgeOptions options;
  options.data_folder = [] { return platform::data_folder(); };
  options.connect_limit = product_timings().mcp_connect_limit;
  options.receive_limit = product_timings().mcp_receive_limit;
  // The bridge is a process of its own, started by an agent's tool: it
  // runs the decoder beside it, one picture at a time.
  options.fit_picture = decoder_fit_picture(pictures::decoder_program(ServiceOptions{}));
  return options;
}

}  // namespace qf::app
