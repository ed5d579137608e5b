/*
 * Answers the page scheme's GET requests from a lookup function given at construction. The decoded
 * path goes to the lookup, and what it finds is sent back through a buffer that belongs to the
 * job; when the asset carries a policy, the policy is first written into the HTML.
 */
#include "app/shell/asset_scheme.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include "core/log/log.h"

namespace qf::app::shell {

AssetSchemeHandler::AssetSchemeHandler(std::function<std::optional<ServedAsset>(std::string_view)> lookup)
    : lookup_(std::move(lookup)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The fragment never reaches the server side; the query is not part of a
  // file's name.
  std::string path = job->requestUrl().path(QUrl::FullyDecoded).toStdString();
  // An unset lookup counts as not found; calling an empty std::function would throw.
  auto asset = lookup_ ? lookup_(path) : std::nullopt;
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The policy alone decides this, not the MIME type, so the lookup must set one only on HTML.
  std::string bytes = asset->csp.empty() ? std::move(asset->bytes) : with_policy_meta(std::move(asset->bytes), asset->csp);
  // As the job's child, the buffer lives as long as the job reads from it.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  job->reply(QByteArray::fromStdString(asset->mime), buffer);
}

std::string with_policy_meta(std::string html, const std::string& csp) {
  std::string escaped;
  // One pass, so the ampersands of the entities written here are not escaped again.
  for (char c : csp) {
    switch (c) {
      case '"': escaped += "&quot;"; break;
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escaped + "\">";
  // Insert right after "<head ...>" so it precedes every script and style.
  for (size_t head = html.find("<head"); head != std::string::npos; head = html.find("<head", head + 1)) {
    char next = head + 5 < html.size() ? html[head + 5] : '\0';
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') continue;  // e.g. <header>
    size_t close = html.find('>', head);
    if (close != std::string::npos) return html.insert(close + 1, meta);
    break;
  }
  // Without a complete lower-case head tag the policy goes before everything else.
  return meta + html;
}

}  // namespace qf::app::shell
