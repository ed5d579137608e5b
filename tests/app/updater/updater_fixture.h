// A device whose relay client talks to the test relay, with the test relay's
// update key as its trusted key, its private folders inside the test's
// folder, and the product's commands bound to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/device/device.h"
#include "app/platform/private_dir.h"
#include "app/relay/relay.h"
#include "app/updater/updater.h"
#include "core/crypto/encoding.h"
#include "support/command_client.h"
#include "support/eventually.h"
#include "support/test_device.h"
#include "support/test_relay/test_relay.h"

namespace qf::test {

// Builds an offer for the relay to serve. The notes deliberately put "ru" before "en", so a view
// in key order shows that they were parsed and written anew.
inline UpdateOffer script_offer(std::string version, std::string script, std::string file_name = "setup.sh") {
  UpdateOffer offer;
  offer.version = std::move(version);
  offer.notes = R"({"ru":"Исправления","en":"Fixes"})";
  offer.file.assign(script.begin(), script.end());
  offer.file_name = std::move(file_name);
  return offer;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The relay has to start first, because its update key becomes the device's trusted key; without
  // that step the signed offers would fail as badly signed. The device is left unconnected, so
  // each test chooses when to call connect().
  void SetUp() override {
    TestRelayOptions o;
    o.ack_interval = 0ms;
    auto started = TestRelay::start(std::move(o));
    ASSERT_TRUE(started) << started.error().detail();
    relay = std::move(*started);
    device = std::make_unique<TestDevice>(runtime, kIdA, "dev-a");
    device->options.timings.update_check_limit = 10s;
    device->options.timings.update_download_limit = 10s;
    app::updater::set_trusted_key(*device->state, *crypto::hex_decode_key(relay->update_key()));
    temp_base = device->folder / "tmp";
    std::filesystem::create_directories(temp_base);
    // Redirects the private temporary folder into the test's own folder, so installs do not touch
    // the system's.
    device->state->module_state<app::platform::PrivateTempBase>().base = temp_base;
    dispatcher.emplace(runtime.io().get_executor(), &device->shell, app::product_command_table(), true);
    dispatcher->set_app(device->handle());
  }

  void connect() {
    device->use_relay(relay->address(), relay->fingerprint());
    // Waits until the device itself reports the link; a check started earlier could fail with the
    // no-connection error.
    ASSERT_TRUE(eventually([&] { return app::relay::relay_connected(*device->state); }));
  }

  app::updater::CheckOutcome check() { return runtime.run(app::updater::check_for_update(device->handle())); }
  Result<void, std::string> install() { return runtime.run(app::updater::install_update(device->handle())); }
  CommandAnswer call(std::string name) { return call_command(*dispatcher, std::move(name)); }

  // The folder the installer goes to.
  std::filesystem::path install_dir() const {
    // The effective user id is part of the path, so the expected folder has to be worked out at
    // run time.
    return temp_base / ("quillfern-" + std::to_string(::geteuid())) / std::string(app::updater::kInstallFolder);
  }

  // Members are destroyed in reverse order: the dispatcher, which points at the device's shell and
  // uses the runtime's executor, goes first and the runtime last. Keep this order when adding
  // members.
  TestRuntime runtime;
  std::unique_ptr<TestRelay> relay;
  std::unique_ptr<TestDevice> device;
  std::filesystem::path temp_base;
  std::optional<app::commands::Dispatcher> dispatcher;
};

}  // namespace qf::test
