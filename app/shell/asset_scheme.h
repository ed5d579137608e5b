// Serves the embedded page files under the page scheme.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "app/shell/shell_config.h"

namespace qf::app::shell {

class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  explicit AssetSchemeHandler(std::function<std::optional<ServedAsset>(std::string_view)> lookup);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::function<std::optional<ServedAsset>(std::string_view)> lookup_;
};

// The web engine used here cannot set response headers for a custom scheme,
// so the policy of an HTML page travels as a meta element placed first in
// its head, where it governs every script, style and image of the page.
std::string with_policy_meta(std::string html, const std::string& csp);

}  // namespace qf::app::shell
