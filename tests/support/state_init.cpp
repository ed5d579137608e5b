/*
 * Gives a test device its start values; the settings take id and name from `init.me`, because `me`
 * has already been moved from.
 */
#include "support/state_init.h"

namespace qf::test {

msg::DeviceInfo laptop() {
  return msg::DeviceInfo{"0b1c2d3e-4f50-4617-8899-aabbccddeeff", "Laptop", "linux", std::string(64, 'a')};
}

app::AppStateInit state_init(const std::filesystem::path& data_dir, msg::DeviceInfo me) {
  app::AppStateInit init;
  init.me = std::move(me);
  init.data_dir = data_dir;
  init.config.device_id = init.me.id;
  init.config.device_name = init.me.name;
  return init;
}

}  // namespace qf::test
